// Fetches a model from the hub into the hub's cache, as the agent's menu does, unless it is
// there already, and prints its snapshot's folder: what the Whisper dictation tests dictate
// with.
//
//   fetch_model REPO FILE...
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/speech/hub/model_hub.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fetch_model REPO FILE...\n");
    return 2;
  }
  const std::string repo = argv[1];
  const std::vector<std::string> files(argv + 2, argv + argc);
  const mv::hub::HubSettings settings = mv::hub::HubSettings::fromEnvironment();
  if (auto snapshot = mv::hub::findSnapshot(settings, repo, files)) {
    std::printf("%s\n", snapshot->c_str());
    return 0;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  mv::hub::DownloadResult outcome;
  auto download = mv::hub::Download::start(
      settings, repo, files, [](const mv::hub::DownloadProgress&) {},
      [&](const mv::hub::DownloadResult& result) {
        std::lock_guard lock(m);
        outcome = result;
        done = true;
        cv.notify_all();
      });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  download.reset();
  if (outcome.failure != mv::hub::DownloadFailure::kNone) {
    std::fprintf(stderr, "fetch_model: %s\n", outcome.message.c_str());
    return 1;
  }
  std::printf("%s\n", outcome.snapshot.c_str());
  return 0;
}
