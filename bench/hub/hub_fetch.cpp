// How fast a model comes from the hub with Murmurvane's downloader: the files of REPO into a
// fresh cache folder (removed afterwards), the time, the throughput and the peak memory.
//
//   hub_fetch [--resume-at BYTES] REPO FILE...
//
// With --resume-at the download is cancelled once BYTES are on disk and then resumed: the second
// figure is the resume's, which first reads back and hashes what is there. The endpoint and
// timeouts come from the environment, as the agent's do.

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/speech/hub/model_hub.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Outcome {
  mv::hub::DownloadResult result;
  mv::hub::DownloadProgress last;
  double seconds = 0;
};

// One download to its end; cancelled once `cancelAt` bytes are there, when it is not zero.
Outcome fetch(const mv::hub::HubSettings& settings, const std::string& repo, const std::vector<std::string>& files,
              std::uint64_t cancelAt) {
  std::mutex mutex;
  std::condition_variable changed;
  Outcome outcome;
  bool done = false;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<mv::hub::Download> download;
  download = mv::hub::Download::start(
      settings, repo, files,
      [&](const mv::hub::DownloadProgress& progress) {
        std::lock_guard lock(mutex);
        outcome.last = progress;
        changed.notify_all();
      },
      [&](const mv::hub::DownloadResult& result) {
        std::lock_guard lock(mutex);
        outcome.result = result;
        done = true;
        changed.notify_all();
      });
  std::unique_lock lock(mutex);
  bool cancelled = false;
  while (!done) {
    changed.wait(lock);
    if (cancelAt > 0 && !cancelled && outcome.last.done >= cancelAt) {
      download->cancel();
      cancelled = true;
    }
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lock.unlock();
  download.reset();
  return outcome;
}

void print(const char* what, const Outcome& outcome, std::uint64_t bytes) {
  std::printf("%-8s %10.1f MB in %6.2f s: %7.1f MB/s  (%s)\n", what, static_cast<double>(bytes) / 1e6, outcome.seconds,
              static_cast<double>(bytes) / 1e6 / outcome.seconds,
              outcome.result.failure == mv::hub::DownloadFailure::kNone ? "ok" : outcome.result.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t resumeAt = 0;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--resume-at") == 0) {
    resumeAt = std::stoull(argv[2]);
    first = 3;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: hub_fetch [--resume-at BYTES] REPO FILE...\n");
    return 2;
  }
  const std::string repo = argv[first];
  const std::vector<std::string> files(argv + first + 1, argv + argc);
  std::string folder = (fs::temp_directory_path() / "murmurvane-hub-fetch-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;
  mv::hub::HubSettings settings = mv::hub::HubSettings::fromEnvironment();
  settings.cache = folder;
  settings.offline = false;

  int status = 0;
  if (resumeAt > 0) {
    const Outcome part = fetch(settings, repo, files, resumeAt);
    print("part", part, part.last.done);
    const Outcome rest = fetch(settings, repo, files, 0);
    print("resume", rest, rest.last.total - part.last.done);
    status = rest.result.failure == mv::hub::DownloadFailure::kNone ? 0 : 1;
  } else {
    const Outcome whole = fetch(settings, repo, files, 0);
    print("whole", whole, whole.last.total);
    status = whole.result.failure == mv::hub::DownloadFailure::kNone ? 0 : 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return status;
}
