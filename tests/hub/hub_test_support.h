/*
 * Gives the hub tests a throwaway cache folder, a fake hub in a child process and a blocking form
 * of the asynchronous download. A test builds a FakeHub, puts its endpoint in the settings, lets
 * runDownload carry a download to its done handler, and then compares the files on disk and the
 * hub's counters with what it expected. Child processes are started with posix_spawn and spoken to
 * over pipes. The folder and the hub are cleaned up in destructors, so that happens also when a
 * test stops at an assertion.
 */
#pragma once

// What the hub tests share: a temporary folder, the tests' own hub (fake_hub.py) as a child
// process, and a download run to its end.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/speech/hub/model_hub.h"

extern char** environ;

namespace mv::hub {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the random part over the six X in place, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "murmurvane-hub-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with the expected content
// fails instead of throwing.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A program's output, run with the environment of this one; the status in `status`.
inline std::string runProgram(const std::vector<std::string>& argv, int& status) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The output is read to its end before the wait: a child that fills the pipe blocks, and waiting
  // for it first would never return. The end comes only once no write end is open, which is why
  // this process has just closed its own.
  std::string text;
  if (error == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::waitpid(pid, &status, 0);
  } else {
    // WIFEXITED is false for -1, so a caller that checks it takes a program that did not start as
    // a failed one.
    status = -1;
  }
  ::close(out[0]);
  return text;
}

// The tests' hub on two loopback ports (the hub and the host it redirects to), alive as long as
// this object. `options` are fake_hub.py's.
class FakeHub {
 public:
  explicit FakeHub(std::vector<std::string> options = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The actions run in order, so the ends are duplicated onto 0 and 1 before the originals are
    // closed. Were the child to keep in[1], it would hold its own input open and never see it end.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> argv = {MURMURVANE_PYTHON, MURMURVANE_FAKE_HUB};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (error != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " MURMURVANE_PYTHON);
    }
    // The hub's first line carries its two ports, and reading it makes the constructor wait until
    // the hub has them. If the hub dies first, the read ends, port_ stays 0 and the check below
    // throws.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    std::istringstream(line) >> port_ >> cdnPort_;
    if (port_ == 0) throw std::runtime_error("fake_hub.py did not start: " + line);
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;
  ~FakeHub() {
    ::close(input_);  // it stops when its input ends; a stalled answer's thread goes with it
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // GET /_stats: the counters since the hub started.
  std::map<std::string, std::string> stats() const {
    // A failed request leaves the body and so the map empty, and a lookup with at then throws.
    std::string body;
    CURL* easy = curl_easy_init();
    const std::string url = endpoint() + "/_stats";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t, std::size_t n, void* user) {
      // curl passes the length as n, with a size of 1, and takes any other returned count for a
      // write error.
      static_cast<std::string*>(user)->append(data, n);
      return n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    std::map<std::string, std::string> stats;
    std::istringstream lines(body);
    for (std::string name, value; lines >> name >> value;) stats[name] = value;
    return stats;
  }
  long long stat(const std::string& name) const { return std::stoll(stats().at(name)); }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int port_ = 0;
  int cdnPort_ = 0;
};

struct ProgressCall {
  DownloadProgress progress;
  std::chrono::steady_clock::time_point at;
};

// A download from start to its done handler. `whileRunning` runs on the test's thread with the
// download and each progress report as it comes, until it returns true.
struct DownloadRun {
  DownloadResult result;
  std::vector<ProgressCall> calls;
  int doneCalls = 0;
};

inline DownloadRun runDownload(
    const HubSettings& settings, const std::string& repo, std::vector<std::string> files,
    const std::function<bool(Download&, const DownloadProgress&)>& whileRunning = {}, std::string revision = "main") {
  // Lives on this function's stack while handlers on the download's thread use it, so the download
  // must be gone before the function returns.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    DownloadRun run;
    bool done = false;
  } shared;
  auto download = Download::start(
      settings, repo, std::move(files),
      [&](const DownloadProgress& progress) {
        std::lock_guard lock(shared.mutex);
        shared.run.calls.push_back({progress, std::chrono::steady_clock::now()});
        shared.changed.notify_all();
      },
      [&](const DownloadResult& result) {
        std::lock_guard lock(shared.mutex);
        shared.run.result = result;
        ++shared.run.doneCalls;
        shared.done = true;
        shared.changed.notify_all();
      },
      std::move(revision));
  std::unique_lock lock(shared.mutex);
  std::size_t seen = 0;
  bool watching = static_cast<bool>(whileRunning);
  while (!shared.done) {
    shared.changed.wait(lock, [&] { return shared.done || shared.run.calls.size() > seen; });
    if (watching && shared.run.calls.size() > seen) {
      seen = shared.run.calls.size();
      const DownloadProgress progress = shared.run.calls.back().progress;
      // The lock is let go for the callback, or the download's thread would stand in its handler
      // for as long as the callback runs.
      lock.unlock();
      watching = !whileRunning(*download, progress);
      lock.lock();
    }
    // Reports that came during the callback count as seen too, so it is next given a newer one;
    // all of them remain in calls.
    seen = shared.run.calls.size();
  }
  // Destroying the download waits for its thread, which may need the mutex to leave a handler, so
  // holding it here could block both for good. After reset no handler runs, and run can be read
  // without the lock.
  lock.unlock();
  download.reset();
  return shared.run;
}

}  // namespace mv::hub
