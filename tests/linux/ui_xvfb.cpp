/*
 * Starts child processes for a test and waits on them. The server and the background clients are
 * spawned with posix_spawnp, read or fed through a pipe, and ended by reap() in their destructors;
 * runClient uses QProcess instead and turns the Qt event loop through waitUntil until the client
 * exits. A failed start throws nothing: it leaves a pid or exit code of -1, or an empty display,
 * for the caller to check.
 */
#include "ui_xvfb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mv::uitest {

namespace {

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged;
// exec needs the closing null.
std::vector<char*> argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Asks with SIGTERM, polls 200 times at 10 ms, about 2 s, then forces the end with SIGKILL.
// Setting pid to -1 makes a second call do nothing, and the check on entry matters because kill()
// with 0 or -1 would signal many processes.
void reap(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

Xvfb::Xvfb(std::vector<std::string> extraArguments, std::string screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // -noreset: without it the server starts over each time its last client goes, and a client
  // connecting meanwhile is refused, as when one check of a display follows another at once.
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                   "-screen", "0", screen, "-nocursor", "-noreset"};
  args.insert(args.end(), extraArguments.begin(), extraArguments.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Xvfb's chatter about fonts and keymaps is not the test's output.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto a = argv(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before the read below: while it is open, a server
  // that dies without writing would never give end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  // Xvfb writes the display number once it accepts connections.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // No number came before end of file, so display_ stays empty and running() is false. Had "99"
  // and a newline come, it would become ":99".
  if (number.empty()) {
    reap(pid_);
    return;
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() { reap(pid_); }

ClientResult runClient(const std::vector<std::string>& command, const std::string& input, int timeoutMs) {
  ClientResult result;
  if (command.empty()) return result;
  QProcess process;
  QStringList args;
  for (size_t i = 1; i < command.size(); ++i) args << QString::fromStdString(command[i]);
  process.start(QString::fromStdString(command[0]), args);
  if (!process.waitForStarted(5000)) return result;
  if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
  // A client that reads its input to the end would wait forever without this.
  process.closeWriteChannel();
  QByteArray out, err;
  const bool finished = waitUntil(
      [&] {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        return process.state() == QProcess::NotRunning;
      },
      timeoutMs);
  out += process.readAllStandardOutput();
  err += process.readAllStandardError();
  result.out.assign(out.constData(), static_cast<size_t>(out.size()));
  result.err.assign(err.constData(), static_cast<size_t>(err.size()));
  // On a timeout exitCode stays -1, but the output gathered so far is still returned.
  if (!finished) {
    process.kill();
    process.waitForFinished(2000);
    return result;
  }
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return result;
}

BackgroundClient::BackgroundClient(const std::vector<std::string>& command, const std::string& input) {
  int fds[2];
  if (command.empty() || pipe(fds) != 0) return;
  std::vector<std::string> args = command;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  // Otherwise the child would hold a write end of its own input pipe and never see end of file.
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto a = argv(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc == 0) {
    pid_ = pid;
    size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = write(fds[1], input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  }
  close(fds[1]);
}

BackgroundClient::~BackgroundClient() { reap(pid_); }

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // One last check after the deadline, so a condition met during the final turn still counts.
    if (timer.elapsed() > timeoutMs) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // What the program's event loop would free after the current callback.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

// Unlike waitUntil, this sends no DeferredDelete events itself.
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

}  // namespace mv::uitest
