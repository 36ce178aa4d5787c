// Against the real hub, with its own Python client (hub_client.py in the virtual environment
// that hub_venv.sh makes): what one downloads into a cache the other finds there.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "platform/speech/hub/model_hub.h"

namespace mv::hub {
namespace {

namespace fs = std::filesystem;

const std::string kRepo = "openai/whisper-tiny";
const std::vector<std::string> kFiles = {"config.json", "generation_config.json"};

class HubClientTest : public testing::Test {
 protected:
  void SetUp() override { settings_.cache = cache_.path(); }

  // hub_client.py's lines, with the test failed when it exits with an error.
  std::vector<std::string> client(const std::string& mode) {
    std::vector<std::string> argv = {MURMURVANE_HUB_VENV "/bin/python", MURMURVANE_HUB_CLIENT, mode,
                                     cache_.path().string(), kRepo};
    argv.insert(argv.end(), kFiles.begin(), kFiles.end());
    int status = 0;
    const std::string out = runProgram(argv, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "hub_client.py " << mode << " said: " << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir cache_;
  HubSettings settings_ = HubSettings::fromEnvironment();  // the machine's endpoint and timeouts
};

TEST_F(HubClientTest, TheClientFindsWhatWeDownloaded) {
  settings_.offline = false;
  const DownloadRun run = runDownload(settings_, kRepo, kFiles);
  ASSERT_EQ(run.result.failure, DownloadFailure::kNone) << run.result.message;
  const std::vector<std::string> found = client("find");
  ASSERT_EQ(found.size(), kFiles.size());
  for (std::size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(fs::path(found[i]), run.result.snapshot / kFiles[i]);
}

TEST_F(HubClientTest, WeFindWhatTheClientDownloaded) {
  const std::vector<std::string> downloaded = client("download");
  ASSERT_EQ(downloaded.size(), kFiles.size());
  const auto snapshot = findSnapshot(settings_, kRepo, kFiles);
  ASSERT_TRUE(snapshot);
  for (std::size_t i = 0; i < kFiles.size(); ++i) EXPECT_EQ(*snapshot / kFiles[i], fs::path(downloaded[i]));
  // And, the model being whole, a download of ours fetches nothing and gives the same folder.
  settings_.offline = true;
  const DownloadRun run = runDownload(settings_, kRepo, kFiles);
  EXPECT_EQ(run.result.failure, DownloadFailure::kNone) << run.result.message;
  EXPECT_EQ(run.result.snapshot, *snapshot);
}

}  // namespace
}  // namespace mv::hub
