/*
 * Runs the real download code against a fake hub on loopback and judges it from three sides: the
 * result given to the done handler, the files left in the cache, and the hub's own counters of
 * what was asked of it. A test starts a hub, in some cases with an option or a repository name
 * that makes it misbehave, points the settings at it and at the fixture's temporary cache, and
 * starts a download. The tests of resuming run a second download over the same cache, so what the
 * first one left behind is the second one's input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "platform/speech/hub/hub_cache.h"
#include "platform/speech/hub/model_hub.h"
#include "platform/speech/hub/sha256.h"

namespace mv::hub {
namespace {

namespace fs = std::filesystem;
using namespace hub_internal;
using testing::HasSubstr;

constexpr const char* kCommit = "a9b8c7d6e5f4a3b2c1d0a9b8c7d6e5f4a3b2c1d0";  // fake_hub.py's
constexpr std::uint64_t kModelSize = 2 * 1024 * 1024;
const std::vector<std::string> kFiles = {"config.json", "sub/vocab.txt", "model.bin"};

// GoogleTest makes a new fixture for each test, so each begins with an empty cache.
class DownloadTest : public testing::Test {
 protected:
  HubSettings settingsFor(const FakeHub& hub) const {
    HubSettings settings;
    settings.endpoint = hub.endpoint();
    settings.cache = cache_.path();
    settings.metadataTimeout = std::chrono::seconds(10);
    settings.stallTimeout = std::chrono::seconds(10);
    return settings;
  }
  fs::path repoFolder(const std::string& repo) const { return cache_.path() / repoFolderName(repo); }
  // A part is named after the etag of the file it will become, so a later run that learns the same
  // etag can find it and go on.
  fs::path incomplete(const std::string& repo, const std::string& etag) const {
    return repoFolder(repo) / "blobs" / (etag + ".incomplete");
  }
  // The regular files left in blobs/ whose names end in .incomplete.
  std::vector<fs::path> incompletes(const std::string& repo) const {
    std::vector<fs::path> found;
    // With an error code, a missing blobs folder gives an empty loop instead of an exception, so a
    // download that never began counts as one that left no part.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(repoFolder(repo) / "blobs", ec)) {
      if (entry.path().extension() == ".incomplete") found.push_back(entry.path());
    }
    return found;
  }

  TempDir cache_;
};

// ---- Whole downloads

struct WholeCase {
  const char* name;
  const char* repo;
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class WholeDownloadTest : public DownloadTest, public testing::WithParamInterface<WholeCase> {};

// Direct answers as the cache served to this machine gives them, the real hub's redirect of a
// large file to another host with X-Linked-Etag, and a renamed repository's redirect within the
// hub: each leaves the layout the hub's own client reads.
TEST_P(WholeDownloadTest, LeavesTheHubClientsLayout) {
  const std::string repo = GetParam().repo;
  FakeHub hub;
  HubSettings settings = settingsFor(hub);
  settings.token = "hf_secret";
  const DownloadRun run = runDownload(settings, repo, kFiles);

  ASSERT_EQ(run.result.failure, DownloadFailure::kNone) << run.result.message;
  EXPECT_EQ(run.doneCalls, 1);
  const fs::path snapshot = repoFolder(repo) / "snapshots" / kCommit;
  EXPECT_EQ(run.result.snapshot, snapshot);
  EXPECT_EQ(readFile(repoFolder(repo) / "refs/main"), kCommit);
  const std::string modelEtag = hub.stats().at("model_etag");
  // The link is relative: from the commit's folder two steps up reach the repository's folder,
  // where blobs/ lies.
  EXPECT_EQ(fs::read_symlink(snapshot / "model.bin"), fs::path("../../blobs/" + modelEtag));
  // A file in a subfolder needs one more step up: three times ../ is 9 characters and blobs/ is 6,
  // which makes the 15 compared.
  EXPECT_EQ(fs::read_symlink(snapshot / "sub/vocab.txt").string().substr(0, 15), "../../../blobs/");
  EXPECT_EQ(readFile(snapshot / "config.json"), "{\"model_type\": \"fake\", \"layers\": 2}\n");
  // The etag the hub gives for the model is its SHA-256 in hex, so the blob's name can be checked
  // against its content.
  Sha256 sha;
  sha.update(readFile(snapshot / "model.bin"));
  EXPECT_EQ(sha.finishHex(), modelEtag);
  EXPECT_TRUE(incompletes(repo).empty());
  EXPECT_EQ(findSnapshot(settings, repo, kFiles), snapshot);

  // The token went to the hub and not to the host it redirected to.
  EXPECT_GT(hub.stat("auth_hub"), 0);
  EXPECT_EQ(hub.stat("auth_cdn"), 0);

  // Progress: known totals, never backwards, the last one complete, at most ten a second.
  ASSERT_FALSE(run.calls.empty());
  const std::uint64_t total = run.calls.back().progress.total;
  EXPECT_EQ(total, kModelSize + fs::file_size(snapshot / "config.json") + fs::file_size(snapshot / "sub/vocab.txt"));
  EXPECT_EQ(run.calls.back().progress.done, total);
  // Neighbours are compared, so a single report passes. The times are those at which runDownload's
  // handler got the reports; with 100 ms between two of them, eleven reports span at least a
  // second.
  for (std::size_t i = 1; i < run.calls.size(); ++i) {
    EXPECT_GE(run.calls[i].progress.done, run.calls[i - 1].progress.done);
    EXPECT_GE(run.calls[i].at - run.calls[i - 1].at, std::chrono::milliseconds(100));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WholeDownloadTest,
                         testing::Values(WholeCase{"Direct", "org/model"}, WholeCase{"LinkedEtag", "org/redirected"},
                                         WholeCase{"RenamedRepository", "org/moved"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, AModelOnDiskIsNotFetchedAgain) {
  FakeHub hub;
  const HubSettings settings = settingsFor(hub);
  ASSERT_EQ(runDownload(settings, "org/model", kFiles).result.failure, DownloadFailure::kNone);
  // Taken after the first download, so that the second is measured by the difference: a model that
  // is whole must cost no request, not even for metadata.
  const long long requests = hub.stat("requests");

  const DownloadRun again = runDownload(settings, "org/model", kFiles);
  EXPECT_EQ(again.result.failure, DownloadFailure::kNone) << again.result.message;
  EXPECT_EQ(again.result.snapshot, repoFolder("org/model") / "snapshots" / kCommit);
  EXPECT_EQ(hub.stat("requests"), requests);

  // A link that went missing is made again from the blob that is still there: only metadata.
  const long long gets = hub.stat("content_gets");
  fs::remove(repoFolder("org/model") / "snapshots" / kCommit / "model.bin");
  EXPECT_EQ(runDownload(settings, "org/model", kFiles).result.failure, DownloadFailure::kNone);
  // is_regular_file follows the link, so this holds only if the link is back and its blob exists.
  EXPECT_TRUE(fs::is_regular_file(repoFolder("org/model") / "snapshots" / kCommit / "model.bin"));
  EXPECT_EQ(hub.stat("content_gets"), gets);
}

// A commit as the revision: its snapshot, and no ref to name it.
TEST_F(DownloadTest, ACommitAsTheRevision) {
  FakeHub hub;
  const DownloadRun run = runDownload(settingsFor(hub), "org/model", kFiles, {}, kCommit);
  ASSERT_EQ(run.result.failure, DownloadFailure::kNone) << run.result.message;
  EXPECT_EQ(run.result.snapshot, repoFolder("org/model") / "snapshots" / kCommit);
  EXPECT_FALSE(fs::exists(repoFolder("org/model") / "refs"));
}

// ---- Resuming

TEST_F(DownloadTest, ACutDownloadResumesWithTheRestOnly) {
  // The model breaks off at byte 700000. The second run still needs 2097152 - 700000 = 1397152
  // bytes, more than the cut, so the test relies on the hub not cutting that answer too.
  constexpr std::uint64_t kCut = 700000;
  FakeHub hub({"--cut-after", std::to_string(kCut)});
  const HubSettings settings = settingsFor(hub);
  const DownloadRun first = runDownload(settings, "org/model", kFiles);
  ASSERT_EQ(first.result.failure, DownloadFailure::kNoNetwork) << first.result.message;
  EXPECT_THAT(first.result.message, HasSubstr("kept"));
  const std::string etag = hub.stats().at("model_etag");
  EXPECT_EQ(fs::file_size(incomplete("org/model", etag)), kCut);
  // Neither the link nor the ref may appear before the model is whole, or a reader of the cache
  // could take a broken model for a complete one.
  EXPECT_FALSE(fs::exists(repoFolder("org/model") / "snapshots" / kCommit / "model.bin"));
  EXPECT_FALSE(fs::exists(repoFolder("org/model") / "refs/main"));

  const DownloadRun second = runDownload(settings, "org/model", kFiles);
  ASSERT_EQ(second.result.failure, DownloadFailure::kNone) << second.result.message;
  EXPECT_EQ(hub.stats().at("last_range"), "bytes=" + std::to_string(kCut) + "-");
  EXPECT_EQ(hub.stat("last_length"), static_cast<long long>(kModelSize - kCut));
  ASSERT_FALSE(second.calls.empty());
  EXPECT_GE(second.calls.front().progress.done, kCut);  // the resumed part counts from the start
  EXPECT_TRUE(incompletes("org/model").empty());
  EXPECT_EQ(readFile(repoFolder("org/model") / "refs/main"), kCommit);
}

TEST_F(DownloadTest, AServerThatIgnoresTheRangeMeansStartingOver) {
  FakeHub hub({"--cut-after", "500000", "--ignore-range"});
  const HubSettings settings = settingsFor(hub);
  ASSERT_EQ(runDownload(settings, "org/model", kFiles).result.failure, DownloadFailure::kNoNetwork);
  const DownloadRun second = runDownload(settings, "org/model", kFiles);
  ASSERT_EQ(second.result.failure, DownloadFailure::kNone) << second.result.message;
  // The whole 2097152 bytes were sent again. Had they been appended to the 500000 kept, the file
  // would be 2597152 bytes long and the digest below would differ.
  EXPECT_EQ(hub.stat("last_length"), static_cast<long long>(kModelSize));
  Sha256 sha;
  sha.update(readFile(second.result.snapshot / "model.bin"));
  EXPECT_EQ(sha.finishHex(), hub.stats().at("model_etag"));
}

TEST_F(DownloadTest, CancelledMidwayKeepsThePartForAResume) {
  FakeHub hub({"--rate", "2000000"});
  const HubSettings settings = settingsFor(hub);
  const DownloadRun cancelled = runDownload(settings, "org/model", kFiles, [](Download& download, const DownloadProgress& p) {
    // Returning false keeps runDownload handing over reports. From 300000 bytes on the download is
    // cancelled and true ends the watching, so cancel is called once.
    if (p.done < 300000) return false;
    download.cancel();
    return true;
  });
  ASSERT_EQ(cancelled.result.failure, DownloadFailure::kCancelled) << cancelled.result.message;
  EXPECT_EQ(cancelled.doneCalls, 1);
  const fs::path part = incomplete("org/model", hub.stats().at("model_etag"));
  ASSERT_TRUE(fs::exists(part));
  // Bytes may go on arriving between the report and the moment the cancel takes effect, so the
  // size is read from the disk and the resume is checked against that.
  const std::uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kModelSize);

  const DownloadRun resumed = runDownload(settings, "org/model", kFiles);
  ASSERT_EQ(resumed.result.failure, DownloadFailure::kNone) << resumed.result.message;
  EXPECT_EQ(hub.stats().at("last_range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(hub.stat("last_length"), static_cast<long long>(kModelSize - kept));
}

// Destroying a download that is under way cancels it, waits for its thread and still calls the
// done handler once.
TEST_F(DownloadTest, DestroyedWhileRunning) {
  // Started without runDownload, which destroys a download only after its done handler has run.
  FakeHub hub({"--rate", "1000000"});
  std::promise<void> started;
  // Written by the handlers on the download's thread, hence atomic. failure begins as kNone, so
  // the kCancelled expected below can only have come from the handler.
  std::atomic<int> doneCalls{0};
  std::atomic<DownloadFailure> failure{DownloadFailure::kNone};
  bool once = false;
  auto download = Download::start(
      settingsFor(hub), "org/model", kFiles,
      [&](const DownloadProgress& p) {
        // set_value throws when a promise already has its value, and reports go on after the first
        // one past 100000 bytes, so once lets only that one through.
        if (p.done > 100000 && !once) {
          once = true;
          started.set_value();
        }
      },
      [&](const DownloadResult& result) {
        failure = result.failure;
        ++doneCalls;
      });
  started.get_future().wait();
  download.reset();
  EXPECT_EQ(doneCalls.load(), 1);
  EXPECT_EQ(failure.load(), DownloadFailure::kCancelled);
}

// ---- Failures

TEST_F(DownloadTest, ADamagedFileIsRemoved) {
  FakeHub hub;
  const HubSettings settings = settingsFor(hub);
  const DownloadRun run = runDownload(settings, "org/damaged", kFiles);
  ASSERT_EQ(run.result.failure, DownloadFailure::kDamaged) << run.result.message;
  EXPECT_THAT(run.result.message, HasSubstr("model.bin"));
  // Unlike after a broken connection, the part is not kept: its bytes are wrong, and a resume
  // would build on them.
  EXPECT_TRUE(incompletes("org/damaged").empty());
  EXPECT_FALSE(fs::exists(repoFolder("org/damaged") / "snapshots" / kCommit / "model.bin"));
  EXPECT_EQ(findSnapshot(settings, "org/damaged", kFiles), std::nullopt);
}

// said is the piece of the message that tells this refusal from the others, such as the status or
// the name of the missing file.
struct RefusalCase {
  const char* name;
  const char* repo;
  std::vector<std::string> files;
  const char* said;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public DownloadTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, SaysWhatTheHubDoesNotServe) {
  FakeHub hub;
  const DownloadRun run = runDownload(settingsFor(hub), GetParam().repo, GetParam().files);
  EXPECT_EQ(run.result.failure, DownloadFailure::kRefused);
  EXPECT_THAT(run.result.message, HasSubstr("does not serve"));
  EXPECT_THAT(run.result.message, HasSubstr(GetParam().said));
  // In the UnknownFile case config.json is served and comes first, yet no snapshot folder may
  // exist: the missing file must be found out before anything is laid down.
  EXPECT_FALSE(fs::exists(repoFolder(GetParam().repo) / "snapshots"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusalTest,
    testing::Values(RefusalCase{"UnknownModel", "org/unknown", {"config.json"}, "HTTP 404"},
                    RefusalCase{"UnknownFile", "org/model", {"config.json", "nope.bin"}, "nope.bin"},
                    RefusalCase{"Gated", "org/gated", {"config.json"}, "terms"},
                    RefusalCase{"Unauthorized", "org/private", {"config.json"}, "HF_TOKEN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, OfflineFetchesNothingButUsesWhatIsThere) {
  // The hub is up and would answer, so zero requests shows that the setting alone held the
  // download back. Reading the counter is a request too, one the hub must leave out of the count.
  FakeHub hub;
  HubSettings settings = settingsFor(hub);
  settings.offline = true;
  const DownloadRun offline = runDownload(settings, "org/model", kFiles);
  EXPECT_EQ(offline.result.failure, DownloadFailure::kOffline);
  EXPECT_THAT(offline.result.message, HasSubstr("HF_HUB_OFFLINE"));
  EXPECT_EQ(hub.stat("requests"), 0);

  settings.offline = false;
  ASSERT_EQ(runDownload(settings, "org/model", kFiles).result.failure, DownloadFailure::kNone);
  fs::remove(repoFolder("org/model") / "refs/main");  // what main names is not known offline
  settings.offline = true;
  const DownloadRun present = runDownload(settings, "org/model", kFiles);
  EXPECT_EQ(present.result.failure, DownloadFailure::kNone) << present.result.message;
  EXPECT_EQ(present.result.snapshot, repoFolder("org/model") / "snapshots" / kCommit);
}

TEST_F(DownloadTest, AHubThatRefusesTheConnectionIsNotReachable) {
  // A port that was free a moment ago: nothing listens there.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address has port 0, for which bind picks a free port; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  HubSettings settings;
  settings.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  settings.cache = cache_.path();
  const DownloadRun run = runDownload(settings, "org/model", kFiles);
  EXPECT_EQ(run.result.failure, DownloadFailure::kNoNetwork) << run.result.message;
  EXPECT_THAT(run.result.message, HasSubstr("cannot be reached"));
}

TEST_F(DownloadTest, AStalledDownloadFailsAndKeepsItsPart) {
  FakeHub hub({"--stall-after", "100000"});
  HubSettings settings = settingsFor(hub);
  // Overrides the ten seconds of settingsFor, so the stall is noticed after about one.
  settings.stallTimeout = std::chrono::seconds(1);
  const DownloadRun run = runDownload(settings, "org/model", kFiles);
  ASSERT_EQ(run.result.failure, DownloadFailure::kNoNetwork) << run.result.message;
  EXPECT_THAT(run.result.message, HasSubstr("stalled"));
  EXPECT_EQ(fs::file_size(incomplete("org/model", hub.stats().at("model_etag"))), 100000u);
}

// A disk that fills up while the file is written, made with /dev/full (every write fails with
// ENOSPC) in the incomplete file's place: that disk still has room for the rest, so the part is
// kept.
TEST_F(DownloadTest, ADiskThatFillsUpWhileWriting) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FakeHub hub;
  // The part's name needs the etag before any download has run, so the hub is asked for it first;
  // its folder has to be made by hand for the same reason.
  const fs::path part = incomplete("org/model", hub.stats().at("model_etag"));
  fs::create_directories(part.parent_path());
  fs::create_symlink("/dev/full", part);
  const DownloadRun run = runDownload(settingsFor(hub), "org/model", kFiles);
  ASSERT_EQ(run.result.failure, DownloadFailure::kDiskFull) << run.result.message;
  EXPECT_THAT(run.result.message, HasSubstr("kept"));
  // The link is still in place: the failed download neither deleted the part nor put a file of its
  // own there.
  EXPECT_TRUE(fs::is_symlink(part));
  EXPECT_FALSE(fs::exists(repoFolder("org/model") / "snapshots" / kCommit / "model.bin"));
}

// A file larger than the free space is not begun.
TEST_F(DownloadTest, AFileLargerThanTheFreeSpace) {
  FakeHub hub;
  const DownloadRun run = runDownload(settingsFor(hub), "org/huge", kFiles);
  // kDiskFull stands for this case and for a disk that fills midway; the message and the absence
  // of a part tell the two apart.
  ASSERT_EQ(run.result.failure, DownloadFailure::kDiskFull) << run.result.message;
  EXPECT_THAT(run.result.message, HasSubstr("not enough space"));
  EXPECT_TRUE(incompletes("org/huge").empty());
}

}  // namespace
}  // namespace mv::hub
