#include "platform/qt/canberra_sounds.h"

#include <alsa/asoundlib.h>
#include <canberra.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/stderr_lines.h"

namespace mv::desktop {

namespace {

struct EventName {
  std::string_view sound;
  std::string_view event;
};

// A short tick when a recording starts, a soft bell when it ends: both brief enough not to
// be caught by the microphone for long.
constexpr EventName kEvents[] = {
    {"Tink", "audio-volume-change"},
    {"Pop", "bell"},
};

// libcanberra falls back on ALSA when the sound server will not play, and ALSA writes its
// complaints to standard error itself ("ALSA lib pcm_pulse.c:758:(pulse_prepare) PulseAudio:
// Unable to create stream: No such entity", and a blank line after it, as the message brings a
// line break of its own). Its handler is the process's, and stays set when libcanberra loads
// the library later: ALSA's lines go where every library's go.
void alsaMessage(const char* file, int line, const char* function, int err, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string message = std::string(file ? file : "?") + ":" + std::to_string(line) + " (" +
                        (function ? function : "?") + ") " + text;
  if (err) message += std::string(": ") + snd_strerror(err);
  linux_platform::relay("ALSA", message);
}

void routeAlsaMessages() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&alsaMessage); });
}

struct ContextDeleter {
  void operator()(ca_context* context) const { ca_context_destroy(context); }
};
using Context = std::unique_ptr<ca_context, ContextDeleter>;

class CanberraSounds final : public Sounds {
 public:
  CanberraSounds() : worker_([this] { run(); }) {}
  ~CanberraSounds() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  CanberraSounds(const CanberraSounds&) = delete;
  CanberraSounds& operator=(const CanberraSounds&) = delete;

  void play(std::string_view name) override {
    std::optional<std::string_view> event = canberraEventFor(name);
    if (!event) return;
    {
      std::lock_guard lock(mutex_);
      // A backlog means the server is slow: a late cue is worse than none.
      if (queue_.size() >= 4) return;
      queue_.emplace_back(*event);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    Context context;
    bool failed = false;
    for (;;) {
      std::string event;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        event = std::move(queue_.front());
        queue_.pop_front();
      }
      if (failed) continue;
      if (!context) context = open(failed);
      if (!context) continue;
      int rc = ca_context_play(context.get(), 0, CA_PROP_EVENT_ID, event.c_str(), CA_PROP_MEDIA_ROLE, "event",
                               CA_PROP_CANBERRA_CACHE_CONTROL, "volatile", nullptr);
      if (rc < 0) debug("a sound could not be played", rc);
    }
  }

  // Connects once; a failure silences the sounds for the life of the process.
  Context open(bool& failed) {
    ca_context* raw = nullptr;
    int rc = ca_context_create(&raw);
    Context context(raw);
    if (rc >= 0) rc = ca_context_change_props(raw, CA_PROP_APPLICATION_NAME, "Murmurvane", CA_PROP_APPLICATION_ID,
                                              "murmurvane", nullptr);
    if (rc >= 0) rc = ca_context_open(raw);
    if (rc < 0) {
      debug("sounds are off until Murmurvane restarts", rc);
      failed = true;
      return nullptr;
    }
    return context;
  }

  // Sounds are a nicety: why there are none is said only with the libraries' messages.
  void debug(const char* what, int rc) {
    if (debugged_ || !linux_platform::verbose()) return;
    debugged_ = true;
    linux_platform::say(std::string(what) + " (libcanberra: " + ca_strerror(rc) + ")");
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool debugged_ = false;  // worker thread only
  std::thread worker_;     // last: it starts once everything above exists
};

}  // namespace

std::optional<std::string_view> canberraEventFor(std::string_view name) {
  for (const EventName& e : kEvents) {
    if (e.sound == name) return e.event;
  }
  return std::nullopt;
}

std::unique_ptr<Sounds> makeCanberraSounds() {
  routeAlsaMessages();
  return std::make_unique<CanberraSounds>();
}

}  // namespace mv::desktop
