// The speech model choices the menu shows and what choosing one does, over a hub cache the test
// writes: which models are on disk, switching between them, a stored choice that is gone, a
// download that cannot run, and a folder of the user's own. No model is loaded: the files are
// stand-ins, and nothing here recognizes speech.

#include "platform/speech/speech_models.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mv::linux_platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kGenerationConfig[] = R"({"lang_to_id": {"<|en|>": 50259, "<|de|>": 50261, "<|fr|>": 50265}})";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "murmurvane-models-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A snapshot of `repo` in the hub's layout, its files stand-ins.
void putInCache(const fs::path& cache, const std::string& repo) {
  const size_t slash = repo.find('/');
  const fs::path root = cache / ("models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1));
  const std::string commit(40, 'a');
  write(root / "refs" / "main", commit);
  for (const char* file : {"config.json", "model.safetensors", "vocab.json", "added_tokens.json"})
    write(root / "snapshots" / commit / file, "{}");
  write(root / "snapshots" / commit / "generation_config.json", kGenerationConfig);
}

struct Notices {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SpeechModelNotice> seen;

  std::optional<SpeechModelNotice> waitFor(SpeechModelNotice::Kind kind) {
    std::unique_lock lock(m);
    std::optional<SpeechModelNotice> found;
    cv.wait_for(lock, 20s, [&] {
      for (const auto& n : seen)
        if (n.kind == kind) found = n;
      return found.has_value();
    });
    return found;
  }
};

class SpeechModelsTest : public testing::Test {
 protected:
  std::unique_ptr<SpeechService> make(const fs::path& userFolder = {}) {
    SpeechModelsOptions options;
    options.pocketsphinx.probeModels = false;
    options.pocketsphinx.currentLocale = [] { return std::string("de_AT.UTF-8"); };
    options.pocketsphinx.userModelDir = dir.path() / "no-pocketsphinx-models";
    options.hub.cache = dir.path() / "hub";
    options.hub.endpoint = "http://127.0.0.1:9";  // nothing answers there
    options.hub.offline = true;
    options.userFolder = userFolder;
    auto service = makeSpeechModels(std::move(options));
    service->observeModels([this](std::optional<SpeechModelNotice> notice) {
      std::lock_guard lock(notices.m);
      if (notice) notices.seen.push_back(*notice);
      notices.cv.notify_all();
    });
    return service;
  }

  static const SpeechModelChoice* choice(const std::vector<SpeechModelChoice>& choices, const std::string& id) {
    for (const auto& c : choices)
      if (c.id == id) return &c;
    return nullptr;
  }

  static std::string chosen(SpeechService& service) {
    for (const auto& c : service.modelChoices())
      if (c.chosen) return c.id;
    return "";
  }

  TempDir dir;
  Notices notices;
};

TEST_F(SpeechModelsTest, ListsTheBuiltInModelAndTheHubsWithWhatIsOnDisk) {
  putInCache(dir.path() / "hub", "openai/whisper-tiny");
  auto service = make();
  const auto choices = service->modelChoices();
  ASSERT_GE(choices.size(), 7u);
  EXPECT_EQ(choices[0].id, "pocketsphinx");
  EXPECT_TRUE(choices[0].chosen);
  const SpeechModelChoice* tiny = choice(choices, "openai/whisper-tiny");
  const SpeechModelChoice* base = choice(choices, "openai/whisper-base");
  ASSERT_TRUE(tiny && base);
  EXPECT_NE(tiny->title.find("151 MB, "), std::string::npos) << tiny->title;
  EXPECT_NE(base->title.find("290 MB download"), std::string::npos) << base->title;
  EXPECT_EQ(choice(choices, "folder"), nullptr) << "no folder of the user's was named";
}

TEST_F(SpeechModelsTest, ChoosingAModelOnDiskSwitchesToItAndItsLanguages) {
  putInCache(dir.path() / "hub", "openai/whisper-tiny");
  auto service = make();
  service->chooseModel("openai/whisper-tiny", false);
  EXPECT_EQ(chosen(*service), "openai/whisper-tiny");
  // The user's own locale stands for its language, so the menu can check it.
  EXPECT_EQ(service->supportedLocales(), (std::vector<std::string>{"en", "de-AT", "fr"}));
  ASSERT_NE(service->recognizer("de_DE.UTF-8"), nullptr);
  EXPECT_EQ(service->recognizer("ja"), nullptr) << "a language the model does not speak";

  // Back to the built-in one, which speaks what pocketsphinx has (here: nothing installed).
  service->chooseModel("pocketsphinx", false);
  EXPECT_EQ(chosen(*service), "pocketsphinx");
}

TEST_F(SpeechModelsTest, AModelNotOnDiskIsFetchedOnlyWhenAskedAndAFailedFetchKeepsTheModelInUse) {
  putInCache(dir.path() / "hub", "openai/whisper-tiny");
  auto service = make();
  service->chooseModel("openai/whisper-tiny", false);
  // A stored choice whose files are gone: nothing is fetched, the model in use stays.
  service->chooseModel("openai/whisper-base", false);
  EXPECT_EQ(chosen(*service), "openai/whisper-tiny");
  EXPECT_TRUE(notices.seen.empty());

  // Asked for, but the hub may not be used: one notice, the model in use stays, nothing of
  // the model is left in the cache.
  service->chooseModel("openai/whisper-base", true);
  const auto failed = notices.waitFor(SpeechModelNotice::Kind::kFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->modelID, "openai/whisper-base");
  EXPECT_NE(failed->text.find("Whisper base"), std::string::npos) << failed->text;
  EXPECT_EQ(chosen(*service), "openai/whisper-tiny");
  EXPECT_FALSE(fs::exists(dir.path() / "hub" / "models--openai--whisper-base" / "snapshots"));
  const auto after = service->modelChoices();
  const SpeechModelChoice* base = choice(after, "openai/whisper-base");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->title.find("downloading"), std::string::npos) << base->title;
}

TEST_F(SpeechModelsTest, AFolderOfTheUsersOwnIsAChoiceWhenItHoldsAModel) {
  const fs::path mine = dir.path() / "my-model";
  {
    auto service = make(mine);
    const auto choices = service->modelChoices();
    const SpeechModelChoice* folder = choice(choices, "folder");
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->enabled);
    service->chooseModel("folder", true);
    EXPECT_EQ(chosen(*service), "pocketsphinx");
  }
  for (const char* file : {"config.json", "model.safetensors", "vocab.json"}) write(mine / file, "{}");
  write(mine / "generation_config.json", "{}");
  auto service = make(mine);
  const auto choices = service->modelChoices();
  ASSERT_TRUE(choice(choices, "folder") && choice(choices, "folder")->enabled);
  service->chooseModel("folder", false);
  EXPECT_EQ(chosen(*service), "folder");
  EXPECT_EQ(service->supportedLocales(), std::vector<std::string>{"en"}) << "an English-only model";
}

}  // namespace
}  // namespace mv::linux_platform

namespace mv::linux_platform {
namespace {

// From the real hub, as the menu fetches a model: progress while it comes, a stop when the
// entry is chosen again, a resume, and the model in use once it is whole.
TEST(SpeechModelsHubTest, AChosenModelIsDownloadedStoppedResumedAndThenServes) {
  TempDir dir;
  Notices notices;
  SpeechModelsOptions options;
  options.pocketsphinx.probeModels = false;
  options.pocketsphinx.userModelDir = dir.path() / "no-pocketsphinx-models";
  options.pocketsphinx.currentLocale = [] { return std::string("en_US.UTF-8"); };
  options.hub = hub::HubSettings::fromEnvironment();
  options.hub.cache = dir.path() / "hub";
  options.hub.offline = false;
  auto service = makeSpeechModels(std::move(options));
  service->observeModels([&](std::optional<SpeechModelNotice> notice) {
    std::lock_guard lock(notices.m);
    if (notice) notices.seen.push_back(*notice);
    notices.cv.notify_all();
  });
  auto progressed = [&](size_t after) {
    std::unique_lock lock(notices.m);
    return notices.cv.wait_for(lock, 120s, [&] {
      for (size_t k = after; k < notices.seen.size(); ++k)
        if (notices.seen[k].kind == SpeechModelNotice::Kind::kProgress && notices.seen[k].text.find(" % of ") != std::string::npos)
          return true;
      return false;
    });
  };

  service->chooseModel("openai/whisper-tiny", true);
  ASSERT_TRUE(progressed(0)) << "no progress";
  {
    const auto choices = service->modelChoices();
    const auto it = std::find_if(choices.begin(), choices.end(), [](const auto& c) { return c.id == "openai/whisper-tiny"; });
    ASSERT_NE(it, choices.end());
    EXPECT_NE(it->title.find("downloading"), std::string::npos) << it->title;
    EXPECT_FALSE(it->chosen) << "the model in use serves until the new one is whole";
  }
  // Chosen again while it comes: stopped, what came kept.
  service->chooseModel("openai/whisper-tiny", true);
  const auto stopped = notices.waitFor(SpeechModelNotice::Kind::kFailed);
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped->text.find("stopped"), std::string::npos) << stopped->text;

  // Chosen once more: it goes on and, whole, serves.
  size_t before;
  {
    std::lock_guard lock(notices.m);
    before = notices.seen.size();
  }
  service->chooseModel("openai/whisper-tiny", true);
  {
    std::unique_lock lock(notices.m);
    ASSERT_TRUE(notices.cv.wait_for(lock, 300s, [&] {
      for (size_t k = before; k < notices.seen.size(); ++k)
        if (notices.seen[k].kind != SpeechModelNotice::Kind::kProgress) return true;
      return false;
    }));
    EXPECT_EQ(notices.seen.back().kind, SpeechModelNotice::Kind::kReady) << notices.seen.back().text;
  }
  std::string chosen;
  for (const auto& c : service->modelChoices())
    if (c.chosen) chosen = c.id;
  EXPECT_EQ(chosen, "openai/whisper-tiny");
  const auto locales = service->supportedLocales();
  EXPECT_NE(std::find(locales.begin(), locales.end(), "de"), locales.end());
  EXPECT_NE(std::find(locales.begin(), locales.end(), "en-US"), locales.end());
  auto recognizer = service->defaultRecognizer();
  ASSERT_TRUE(recognizer);
  EXPECT_TRUE(recognizer->isAvailable());
}

}  // namespace
}  // namespace mv::linux_platform
