/*
 * Puts the built-in recognizer and the Whisper models behind one speech service and passes
 * recognitions on to the model in use. Choosing a model whose files are on disk records a waiting
 * switch at once; otherwise a download may start, and its last handler records the switch from the
 * download's thread. active() is where a waiting switch takes effect. One mutex guards the state
 * both threads touch. It is not recursive, so a method that locks it must not be called with it
 * held, and downloads are released and the observer is called after it is let go.
 */
#include "platform/speech/speech_models.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/speech/whisper_recognizer.h"
#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace fs = std::filesystem;

namespace {

// The ids of the two choices that are not on the hub. They share one id space with the repos
// below, so neither may equal a repo.
constexpr const char* kBuiltIn = "pocketsphinx";
constexpr const char* kUserFolder = "folder";

// What a Whisper model needs on disk; added_tokens.json is fetched too, but a snapshot that has
// tokenizer.json in its place is as good.
const std::vector<std::string> kNeeded{"config.json", "generation_config.json", "model.safetensors", "vocab.json"};
const std::vector<std::string> kFetched{"config.json", "generation_config.json", "model.safetensors", "vocab.json",
                                        "added_tokens.json"};

struct HubModel {
  // Also the model's id in the choices, in downloadID_ and in the notices.
  const char* repo;
  const char* name;  // as the menu and the HUD say it
  std::uint64_t bytes;
  const char* goodFor;
};

// The sizes are the weights' files as the hub serves them; the others add under 1 MB.
constexpr HubModel kHubModels[] = {
    {"openai/whisper-tiny", "Whisper tiny", 151061672, "fastest, 99 languages, makes more mistakes"},
    {"openai/whisper-tiny.en", "Whisper tiny English", 151060136, "fastest, English"},
    {"openai/whisper-base", "Whisper base", 290403936, "fast, 99 languages"},
    {"openai/whisper-base.en", "Whisper base English", 290401888, "fast and accurate, English (recommended)"},
    {"openai/whisper-small", "Whisper small", 966995080, "most accurate, 99 languages, needs 4 cores"},
    {"openai/whisper-small.en", "Whisper small English", 966992008, "most accurate, English, needs 4 cores"},
};

const HubModel* hubModel(std::string_view id) {
  for (const HubModel& m : kHubModels)
    if (id == m.repo) return &m;
  return nullptr;
}

// The error_code overload makes a folder that is absent or cannot be read count as lacking the
// files, instead of throwing.
bool hasModelFiles(const fs::path& folder) {
  std::error_code ec;
  for (const std::string& file : kNeeded)
    if (!fs::is_regular_file(folder / file, ec)) return false;
  return true;
}

class Models final : public SpeechService {
 public:
  // builtIn_ is made from options_, not from the moved-from parameter, so options_ must stay
  // declared before it.
  explicit Models(SpeechModelsOptions options)
      : options_(std::move(options)), builtIn_(makePocketsphinxSpeechService(options_.pocketsphinx)) {}
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;
  // The download has to end before any member goes: its handlers use observer_ and whisper_, and
  // observer_, declared last, would otherwise be destroyed first. It is moved out under the lock
  // and released without it, since waiting with m_ held would deadlock.
  ~Models() override {
    std::unique_ptr<hub::Download> download;
    {
      std::lock_guard lock(m_);
      download = std::move(download_);
    }
    download.reset();  // waits for its thread, whose handlers take m_
  }

  std::shared_ptr<SpeechRecognizer> recognizer(std::string_view localeIdentifier) override {
    // The reference outlives the lock inside active() because services are kept until this object
    // is destroyed.
    return active().recognizer(localeIdentifier);
  }
  std::shared_ptr<SpeechRecognizer> defaultRecognizer() override { return active().defaultRecognizer(); }
  std::vector<std::string> supportedLocales() override { return active().supportedLocales(); }
  // Never switches: the request must be the recognizer's model's, asked for just before.
  std::shared_ptr<RecognitionRequest> makeRequest() override {
    // current_ is null until active() has run once, so a recognizer or the choices must have been
    // asked for first.
    std::lock_guard lock(m_);
    return current_->makeRequest();
  }
  bool alwaysOnDevice() const override { return true; }

  std::vector<SpeechModelChoice> modelChoices() override {
    // Called for its effect: a waiting switch is applied first, so that the entry marked as active
    // is the new one. It takes m_ itself, hence before the lock.
    active();
    std::lock_guard lock(m_);
    std::vector<SpeechModelChoice> choices;
    choices.push_back({kBuiltIn, "Built-in: pocketsphinx, US English, no download", activeID_ == kBuiltIn, true});
    for (const HubModel& m : kHubModels) {
      std::string title = std::string(m.name) + " \xE2\x80\x94 ";
      if (downloadID_ == m.repo) {
        title += "downloading ";
        // The total is zero until the download first reports it; the table's size stands in until
        // then. The percentage rounds down: 130,700,000 of 290,403,936 bytes reads "45 % of 290
        // MB".
        if (progress_.total > 0) {
          title += std::to_string(progress_.done * 100 / progress_.total) + " % of " + megabytes(progress_.total);
        } else {
          title += megabytes(m.bytes);
        }
        title += " (choose to stop)";
      } else {
        const bool here = hub::findSnapshot(options_.hub, m.repo, kNeeded).has_value();
        title += megabytes(m.bytes) + (here ? ", " : " download, ") + m.goodFor;
      }
      choices.push_back({m.repo, std::move(title), activeID_ == m.repo, true});
    }
    if (!options_.userFolder.empty()) {
      // A folder without the files is still listed, with the reason in its title, but as not
      // usable.
      const bool usable = hasModelFiles(options_.userFolder);
      choices.push_back({kUserFolder,
                         "Your model in " + options_.userFolder.string() + (usable ? "" : " (no model there)"),
                         activeID_ == kUserFolder, usable});
    }
    return choices;
  }

  void chooseModel(std::string_view id, bool fetch) override {
    // Declared outside the locked block so that a replaced download is not destroyed, and its
    // thread waited for, while m_ is held.
    std::unique_ptr<hub::Download> stopped;
    std::optional<SpeechModelNotice> notice;
    {
      std::lock_guard lock(m_);
      if (id == downloadID_) {
        // Choosing a model being fetched stops its download; what came is kept for a resume.
        if (download_) download_->cancel();
        return;
      }
      // With a switch waiting, choosing the active model must go on: if base waits while tiny is
      // active, choosing tiny has to replace base in pending_.
      if (id == activeID_ && !pending_) return;
      if (id == kBuiltIn) {
        switchTo(kBuiltIn, nullptr);
      } else if (id == kUserFolder && !options_.userFolder.empty()) {
        if (!hasModelFiles(options_.userFolder)) {
          say("the speech model folder " + options_.userFolder.string() +
              " lacks config.json, generation_config.json, model.safetensors or vocab.json; the model in use stays");
          return;
        }
        switchTo(kUserFolder, whisper(kUserFolder, options_.userFolder, "your model"));
      } else if (const HubModel* m = hubModel(id)) {
        if (auto snapshot = hub::findSnapshot(options_.hub, m->repo, kNeeded)) {
          switchTo(m->repo, whisper(m->repo, *snapshot, m->name));
        } else if (!fetch) {
          say(std::string("the speech model ") + m->name + " is not on disk any more; choose it in the Speech model menu to download it");
          return;
        } else {
          // Emptying download_ first keeps the assignment in startDownload() from destroying the
          // old download under m_.
          stopped = std::move(download_);
          startDownload(*m);
          notice = SpeechModelNotice{SpeechModelNotice::Kind::kProgress,
                                     std::string("Downloading ") + m->name + "\xE2\x80\xA6", m->repo};
        }
      } else {
        return;
      }
    }
    // Waits for the replaced download's thread, so its last notice reaches the observer before the
    // one below.
    stopped.reset();
    // After a switch that needed no download the notice is empty; the observer is called all the
    // same. The early returns above do not call it.
    notify(notice);
  }

  void observeModels(std::function<void(std::optional<SpeechModelNotice>)> observer) override {
    std::lock_guard lock(m_);
    observer_ = std::move(observer);
  }

 private:
  // The model in use, after the switch that waits, if any. Main thread.
  SpeechService& active() {
    std::lock_guard lock(m_);
    if (pending_) {
      current_ = pending_->second;
      activeID_ = pending_->first;
      pending_.reset();
    }
    // Nothing chosen yet: activeID_ already starts out as the built-in's id.
    if (!current_) current_ = builtIn_.get();
    return *current_;
  }

  // Under m_: the switch waits for the main thread's next call.
  void switchTo(std::string id, SpeechService* service) {
    // Replaces a switch still waiting, so the latest one wins. A null service stands for the
    // built-in one.
    pending_.emplace(std::move(id), service ? service : builtIn_.get());
  }

  // Under m_: the service of a Whisper model, made once and kept, so that a recognition under
  // way on it is not cut short by a switch.
  SpeechService* whisper(const std::string& id, const fs::path& folder, const std::string& name) {
    // The folder is part of the key, so a model found later in another snapshot folder gets a
    // service of its own while the earlier one lives on.
    auto key = id + "\n" + folder.string();
    std::unique_ptr<SpeechService>& slot = whisper_[key];
    if (!slot) {
      WhisperServiceOptions o;
      o.folder = folder;
      o.name = name;
      o.threads = options_.threads;
      // Freed after the same time without dictation as pocketsphinx's decoder.
      o.freeAfter = options_.pocketsphinx.freeDecoderAfter;
      o.currentLocale = options_.pocketsphinx.currentLocale;
      slot = makeWhisperSpeechService(std::move(o));
    }
    return slot.get();
  }

  // Under m_.
  void startDownload(const HubModel& m) {
    // The caller holds m_ through this whole method, so the new thread's handlers cannot get past
    // their lock before downloadID_ and download_ are both set.
    downloadID_ = m.repo;
    progress_ = {};
    // Back to the clock's zero, so that the first report is not held back by the quarter-second
    // limit.
    lastNotice_ = {};
    const std::string repo = m.repo, name = m.name;
    download_ = hub::Download::start(
        options_.hub, repo, kFetched,
        [this, repo, name](const hub::DownloadProgress& progress) { progressed(repo, name, progress); },
        [this, repo, name](const hub::DownloadResult& result) { finished(repo, name, result); });
  }

  // On the download's thread.
  void progressed(const std::string& repo, const std::string& name, const hub::DownloadProgress& progress) {
    std::optional<SpeechModelNotice> notice;
    {
      std::lock_guard lock(m_);
      if (repo != downloadID_) return;  // a download being stopped for another
      const auto now = std::chrono::steady_clock::now();
      const int percent = progress.total ? static_cast<int>(progress.done * 100 / progress.total) : 0;
      // -1 while no total is known, so that a first report of 0 % still counts as a change.
      const int before = progress_.total ? static_cast<int>(progress_.done * 100 / progress_.total) : -1;
      // Stored before the limit below, so the menu has the latest figures even when no notice goes
      // out. A percent reached too early is skipped, not postponed: if 45 comes 100 ms after the
      // notice for 44, later reports of 45 equal `before`, and the next notice is for 46 or more.
      progress_ = progress;
      // The menu and the HUD change at each percent, at most four times a second.
      if (percent == before || now - lastNotice_ < std::chrono::milliseconds(250)) return;
      lastNotice_ = now;
      notice = SpeechModelNotice{SpeechModelNotice::Kind::kProgress,
                                 "Downloading " + name + "\xE2\x80\xA6 " + std::to_string(percent) + " % of " +
                                     megabytes(progress.total),
                                 repo};
    }
    notify(notice);
  }

  // On the download's thread, last.
  void finished(const std::string& repo, const std::string& name, const hub::DownloadResult& result) {
    std::optional<SpeechModelNotice> notice;
    {
      std::lock_guard lock(m_);
      // A replaced download also ends here, when downloadID_ already names its successor and must
      // stay. download_ is left alone: releasing it on its own thread would make the thread wait
      // for itself.
      if (repo == downloadID_) downloadID_.clear();
      if (result.failure == hub::DownloadFailure::kNone) {
        switchTo(repo, whisper(repo, result.snapshot, name));
        notice = SpeechModelNotice{SpeechModelNotice::Kind::kReady, name + " is ready", repo};
      } else if (result.failure == hub::DownloadFailure::kCancelled) {
        notice = SpeechModelNotice{SpeechModelNotice::Kind::kFailed,
                                   "Download of " + name + " stopped; choose it again to go on", repo};
      } else {
        notice = SpeechModelNotice{SpeechModelNotice::Kind::kFailed, name + ": " + result.message, repo};
        say("the speech model " + name + " could not be downloaded: " + result.message +
            "; the model in use stays");
      }
    }
    notify(notice);
  }

  // Calls a copy of the observer without m_, so that it may ask for modelChoices(), which locks
  // m_. It runs on the caller's thread, which for progress and results is the download's.
  void notify(const std::optional<SpeechModelNotice>& notice) {
    std::function<void(std::optional<SpeechModelNotice>)> observer;
    {
      std::lock_guard lock(m_);
      observer = observer_;
    }
    if (observer) observer(notice);
  }

  const SpeechModelsOptions options_;
  std::unique_ptr<SpeechService> builtIn_;
  std::mutex m_;
  // Entries are never erased: current_ and pending_ hold plain pointers to these services.
  std::map<std::string, std::unique_ptr<SpeechService>> whisper_;
  SpeechService* current_ = nullptr;
  std::string activeID_ = kBuiltIn;
  std::optional<std::pair<std::string, SpeechService*>> pending_;
  std::unique_ptr<hub::Download> download_;
  // The repo being fetched; empty when there is none.
  std::string downloadID_;
  hub::DownloadProgress progress_;
  std::chrono::steady_clock::time_point lastNotice_;
  std::function<void(std::optional<SpeechModelNotice>)> observer_;
};

}  // namespace

// Decimal units, rounded to the nearest: 966,995,080 gives "967 MB". The unit is picked before
// rounding, so 999,600,000 gives "1000 MB", not "1.0 GB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000000ULL) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%llu MB", static_cast<unsigned long long>((bytes + 500000) / 1000000));
  }
  return text;
}

std::unique_ptr<SpeechService> makeSpeechModels(SpeechModelsOptions options) {
  return std::make_unique<Models>(std::move(options));
}

}  // namespace mv::linux_platform
