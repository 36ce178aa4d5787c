#include "platform/speech/hub/hub_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "platform/speech/hub/model_hub.h"

namespace mv::hub {
namespace {

namespace fs = std::filesystem;
using namespace hub_internal;

// ---- Settings from the environment

struct SettingsCase {
  const char* name;
  std::map<std::string, std::string> environment;
  std::string endpoint;
  std::string cache;
  bool offline = false;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, ReadsTheHubClientsVariables) {
  const SettingsCase& c = GetParam();
  const HubSettings settings = HubSettings::fromEnvironment([&](const char* name) -> const char* {
    const auto it = c.environment.find(name);
    return it == c.environment.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(settings.endpoint, c.endpoint);
  EXPECT_EQ(settings.cache, fs::path(c.cache));
  EXPECT_EQ(settings.offline, c.offline);
}

const std::map<std::string, std::string> kHome = {{"HOME", "/h"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> more) {
  more.insert(kHome.begin(), kHome.end());
  return more;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, SettingsTest,
    testing::Values(
        SettingsCase{"Defaults", kHome, "https://huggingface.co", "/h/.cache/huggingface/hub"},
        SettingsCase{"XdgCacheHome", with({{"XDG_CACHE_HOME", "/x"}}), "https://huggingface.co", "/x/huggingface/hub"},
        SettingsCase{"HfHomeOverXdg", with({{"XDG_CACHE_HOME", "/x"}, {"HF_HOME", "/hf"}}), "https://huggingface.co",
                     "/hf/hub"},
        SettingsCase{"OlderCacheNameOverHfHome", with({{"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"}}),
                     "https://huggingface.co", "/old"},
        SettingsCase{"HubCacheOverAll",
                     with({{"XDG_CACHE_HOME", "/x"}, {"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"},
                           {"HF_HUB_CACHE", "/c"}}),
                     "https://huggingface.co", "/c"},
        SettingsCase{"EmptyCountsAsUnset", with({{"HF_HUB_CACHE", ""}, {"HF_HOME", ""}, {"HF_ENDPOINT", ""}}),
                     "https://huggingface.co", "/h/.cache/huggingface/hub"},
        SettingsCase{"TildeIsHome", with({{"HF_HOME", "~/hf"}}), "https://huggingface.co", "/h/hf/hub"},
        SettingsCase{"EndpointLosesTrailingSlashes", with({{"HF_ENDPOINT", "http://mirror:8080//"}}),
                     "http://mirror:8080", "/h/.cache/huggingface/hub"},
        SettingsCase{"OfflineOne", with({{"HF_HUB_OFFLINE", "1"}}), "https://huggingface.co",
                     "/h/.cache/huggingface/hub", true},
        SettingsCase{"OfflineWordsInAnyCase", with({{"HF_HUB_OFFLINE", "YeS"}}), "https://huggingface.co",
                     "/h/.cache/huggingface/hub", true},
        SettingsCase{"OfflineOn", with({{"HF_HUB_OFFLINE", "on"}}), "https://huggingface.co",
                     "/h/.cache/huggingface/hub", true},
        SettingsCase{"OfflineZeroIsOnline", with({{"HF_HUB_OFFLINE", "0"}}), "https://huggingface.co",
                     "/h/.cache/huggingface/hub", false},
        SettingsCase{"OfflineOtherWordIsOnline", with({{"HF_HUB_OFFLINE", "offline"}}), "https://huggingface.co",
                     "/h/.cache/huggingface/hub", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsTimeoutsTest, WholeSecondsFromTheVariablesElseTheDefaults) {
  struct Case {
    const char* etag;
    const char* download;
    long long metadata, stall;
  };
  for (const Case& c : {Case{nullptr, nullptr, 10, 30}, Case{"5", "300", 5, 300}, Case{"1500000000", "7", 1500000000, 7},
                        Case{"soon", "-3", 10, 30}, Case{"0", "2.5", 10, 30}}) {
    const HubSettings settings = HubSettings::fromEnvironment([&](const char* name) -> const char* {
      if (std::string_view(name) == "HF_HUB_ETAG_TIMEOUT") return c.etag;
      if (std::string_view(name) == "HF_HUB_DOWNLOAD_TIMEOUT") return c.download;
      if (std::string_view(name) == "HF_TOKEN") return "hf_x";
      return nullptr;
    });
    EXPECT_EQ(settings.metadataTimeout.count(), c.metadata) << (c.etag ? c.etag : "unset");
    EXPECT_EQ(settings.stallTimeout.count(), c.stall) << (c.download ? c.download : "unset");
    EXPECT_EQ(settings.token, "hf_x");
  }
}

// ---- Names

TEST(HubNamesTest, RepositoryFolders) {
  EXPECT_EQ(repoFolderName("openai/whisper-tiny"), "models--openai--whisper-tiny");
  EXPECT_EQ(repoFolderName("gpt2"), "models--gpt2");
  for (const char* good : {"openai/whisper-tiny", "gpt2", "a.b/c_d"}) EXPECT_TRUE(isValidRepo(good)) << good;
  for (const char* bad : {"", "/x", "x/", "a/b/c", "../x", "a/..", "a//b", "."}) EXPECT_FALSE(isValidRepo(bad)) << bad;
}

TEST(HubNamesTest, FileNamesStayInTheSnapshot) {
  for (const char* good : {"config.json", "onnx/model.onnx", "a/b/c.bin", ".gitattributes"}) {
    EXPECT_TRUE(isValidFileName(good)) << good;
  }
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/", "./a"}) {
    EXPECT_FALSE(isValidFileName(bad)) << bad;
  }
}

TEST(HubNamesTest, EtagsLoseQuotesAndTheWeakMark) {
  struct Case {
    const char* header;
    const char* blob;
  };
  for (const Case& c : {Case{"\"abc\"", "abc"}, Case{"W/\"abc\"", "abc"}, Case{"abc", "abc"}, Case{" \"abc\" ", "abc"},
                        Case{"\"", "\""}, Case{"", ""}, Case{"W/abc", "abc"}}) {
    EXPECT_EQ(normalizeEtag(c.header), c.blob) << c.header;
  }
  EXPECT_TRUE(isSha256Hex("7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"));
  EXPECT_FALSE(isSha256Hex("417aa9de49a132dd3eb6a56d3be2718b15f08917"));  // a git blob hash
  EXPECT_FALSE(isSha256Hex("7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea239g"));
  EXPECT_TRUE(isCommitHash("169d4a4341b33bc18d8881c4b69c2e104e1cc0af"));
  EXPECT_FALSE(isCommitHash("main"));
}

TEST(HubNamesTest, LinksClimbOutOfTheFilesFolders) {
  EXPECT_EQ(blobLinkTarget("config.json", "e"), "../../blobs/e");
  EXPECT_EQ(blobLinkTarget("onnx/model.onnx", "e"), "../../../blobs/e");
  EXPECT_EQ(blobLinkTarget("a/b/c", "e"), "../../../../blobs/e");
  EXPECT_EQ(blobLock("/c", "o/n", "e"), fs::path("/c/.locks/models--o--n/e.lock"));
}

// ---- findSnapshot on trees made here

constexpr const char* kOld = "1111111111111111111111111111111111111111";
constexpr const char* kNew = "2222222222222222222222222222222222222222";

class FindSnapshotTest : public testing::Test {
 protected:
  // A snapshot of `commit` whose files link to blobs; a file named in `dangling` links to a
  // blob that is not there.
  void addSnapshot(const char* commit, const std::vector<std::string>& files, const std::vector<std::string>& dangling = {}) {
    for (const std::string& file : files) {
      const std::string etag = std::string(commit).substr(0, 4) + std::to_string(std::hash<std::string>{}(file));
      const fs::path link = repo_ / "snapshots" / commit / file;
      fs::create_directories(link.parent_path());
      fs::create_directories(repo_ / "blobs");
      const bool missing = std::find(dangling.begin(), dangling.end(), file) != dangling.end();
      if (!missing) std::ofstream(repo_ / "blobs" / etag) << file;
      fs::create_symlink(blobLinkTarget(file, etag), link);
    }
  }
  void setRef(const char* revision, const char* commit) {
    fs::create_directories((repo_ / "refs" / revision).parent_path());
    std::ofstream(repo_ / "refs" / revision) << commit;
  }
  std::optional<fs::path> find(std::vector<std::string> files, const char* revision = "main") {
    return findSnapshot(settings_, "org/name", files, revision);
  }
  fs::path snapshot(const char* commit) const { return repo_ / "snapshots" / commit; }
  // Marks `commit`'s snapshot as older than the others.
  void age(const char* commit) {
    fs::last_write_time(snapshot(commit), fs::last_write_time(snapshot(commit)) - std::chrono::hours(1));
  }

  void SetUp() override { settings_.cache = cache_.path(); }

  TempDir cache_;
  HubSettings settings_;
  fs::path repo_ = cache_.path() / "models--org--name";
};

TEST_F(FindSnapshotTest, TheRefsCommitWhenComplete) {
  addSnapshot(kOld, {"config.json", "onnx/model.onnx"});
  addSnapshot(kNew, {"config.json", "onnx/model.onnx"});
  setRef("main", kOld);
  EXPECT_EQ(find({"config.json", "onnx/model.onnx"}), snapshot(kOld));
}

TEST_F(FindSnapshotTest, AnotherCompleteSnapshotWhenTheRefsIsNot) {
  addSnapshot(kOld, {"config.json", "model.bin"});
  addSnapshot(kNew, {"config.json"});  // main moved on, its weights never fetched
  setRef("main", kNew);
  EXPECT_EQ(find({"config.json", "model.bin"}), snapshot(kOld));
}

TEST_F(FindSnapshotTest, TheNewestOfSeveralWithoutARef) {
  addSnapshot(kOld, {"config.json"});
  addSnapshot(kNew, {"config.json"});
  age(kOld);
  EXPECT_EQ(find({"config.json"}), snapshot(kNew));
}

TEST_F(FindSnapshotTest, NoneWhenAFileIsMissingOrItsLinkDangles) {
  addSnapshot(kOld, {"config.json"});
  addSnapshot(kNew, {"config.json", "model.bin"}, {"model.bin"});
  setRef("main", kNew);
  EXPECT_EQ(find({"config.json", "model.bin"}), std::nullopt);
  EXPECT_EQ(find({"config.json"}), snapshot(kNew));
}

TEST_F(FindSnapshotTest, ARefToASnapshotThatIsGone) {
  addSnapshot(kOld, {"config.json"});
  setRef("main", kNew);
  EXPECT_EQ(find({"config.json"}), snapshot(kOld));
}

TEST_F(FindSnapshotTest, ACommitHashAsTheRevision) {
  addSnapshot(kOld, {"config.json"});
  addSnapshot(kNew, {"config.json"});
  setRef("main", kNew);
  EXPECT_EQ(find({"config.json"}, kOld), snapshot(kOld));
  setRef("refs/pr/1", kOld);
  EXPECT_EQ(find({"config.json"}, "refs/pr/1"), snapshot(kOld));
}

TEST_F(FindSnapshotTest, NothingForAnUnknownModelOrAnEscapingName) {
  EXPECT_EQ(find({"config.json"}), std::nullopt);
  addSnapshot(kOld, {"config.json"});
  std::ofstream(repo_ / "outside") << "x";
  EXPECT_EQ(find({"../../outside"}), std::nullopt);
  EXPECT_EQ(findSnapshot(settings_, "org/../org/name", std::vector<std::string>{"config.json"}), std::nullopt);
}

}  // namespace
}  // namespace mv::hub
