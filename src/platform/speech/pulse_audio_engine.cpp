#include "platform/speech/pulse_audio_engine.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

constexpr uint32_t kDefaultTapFrames = 1024;
constexpr AudioFormat kFormat{16000, 1};

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamFree {
  void operator()(pa_stream* s) const {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
struct ProplistFree {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

// The installed tap, shared by the main thread (which installs and removes it) and the capture
// thread (which calls it). The lock is held by the main thread only to swap the block, so the
// capture thread never waits long; removeTap() returns only after a call under way has ended.
class TapSlot {
 public:
  void install(uint32_t frames, AudioTapBlock block) {
    std::lock_guard lock(m_);
    frames_ = frames == 0 ? kDefaultTapFrames : frames;
    block_ = std::move(block);
  }
  void remove() {
    AudioTapBlock old;
    std::lock_guard lock(m_);
    old = std::move(block_);
    block_ = nullptr;
  }
  uint32_t frames() {
    std::lock_guard lock(m_);
    return frames_;
  }
  void deliver(const AudioBuffer& buffer) {
    std::lock_guard lock(m_);
    if (block_) block_(buffer);
  }
  void setLostHandler(AudioLostHandler handler) {
    std::lock_guard lock(m_);
    lost_ = std::move(handler);
  }
  void lost(const std::string& what) {
    std::lock_guard lock(m_);
    if (lost_) lost_(what);
  }

 private:
  std::mutex m_;
  uint32_t frames_ = kDefaultTapFrames;
  AudioTapBlock block_;
  AudioLostHandler lost_;
};

// One recording: a mainloop thread, a connection and a record stream, made by open() and all
// taken down by the destructor. Callbacks run on the mainloop thread with the mainloop lock held.
class Capture {
 public:
  // Connects to the server and starts recording its default source. Null, with a description in
  // `error`, when that cannot be done; whatever was set up is undone then.
  static std::unique_ptr<Capture> open(const PulseAudioOptions& options, TapSlot& tap, std::string& error) {
    std::unique_ptr<Capture> capture(new Capture(tap));
    if (auto failure = capture->connect(options)) {
      error = *failure;
      return nullptr;
    }
    return capture;
  }

  // The mainloop thread is stopped first, so no callback (and no tap call) runs after this, and
  // the stream and the connection are then released with nobody else touching them.
  ~Capture() {
    if (running_) pa_threaded_mainloop_stop(mainloop_.get());
    // Disconnecting calls the state callbacks here: that end is no loss.
    recording_ = false;
    stream_.reset();
    context_.reset();
    mainloop_.reset();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  explicit Capture(TapSlot& tap) : tap_(tap), frames_(tap.frames()) {
    samples_.reserve(frames_);
  }

  // Holds the mainloop lock for a scope.
  class Locked {
   public:
    explicit Locked(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~Locked() { pa_threaded_mainloop_unlock(m_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    pa_threaded_mainloop* m_;
  };

  std::optional<std::string> connect(const PulseAudioOptions& options) {
    mainloop_.reset(pa_threaded_mainloop_new());
    if (!mainloop_) return "The audio system could not be set up";
    ProplistPtr props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    context_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_.get()),
                                                options.applicationName.c_str(), props.get()));
    if (!context_) return "The audio system could not be set up";
    pa_context_set_state_callback(context_.get(), &Capture::signalState, this);
    if (pa_threaded_mainloop_start(mainloop_.get()) < 0) return "The audio system could not be set up";
    running_ = true;

    Locked lock(mainloop_.get());
    pa_time_event* deadline = pa_context_rttime_new(
        context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(options.connectTimeoutSeconds * 1e6),
        &Capture::deadlinePassed, this);
    auto result = connectLocked(options);
    if (deadline) pa_threaded_mainloop_get_api(mainloop_.get())->time_free(deadline);
    return result;
  }

  std::optional<std::string> connectLocked(const PulseAudioOptions& options) {
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return serverFailure();
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_.get());
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return serverFailure();
      if (timedOut_) return std::string("The audio server did not answer");
      pa_threaded_mainloop_wait(mainloop_.get());
    }
    if (auto failure = requireMicrophone()) return failure;
    return openStream();
  }

  std::string serverFailure() {
    // Short enough for the HUD, which keeps the end of a long text.
    return std::string("No audio server: ") + pa_strerror(pa_context_errno(context_.get()));
  }

  // Waits for an introspection request, with the lock held. False when it did not complete.
  bool await(pa_operation* raw) {
    OperationPtr op(raw);
    if (!op) return false;
    while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING && !timedOut_) {
      pa_threaded_mainloop_wait(mainloop_.get());
    }
    return pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
  }

  // The server falls back to a monitor of an output when it has no input at all: recording that
  // would take what the speakers play, so it counts as no microphone.
  std::optional<std::string> requireMicrophone() {
    if (!await(pa_context_get_server_info(context_.get(), &Capture::serverInfo, this))) {
      return timedOut_ ? "The audio server did not answer" : serverFailure();
    }
    if (defaultSource_.empty()) return std::string("No microphone found");
    if (!await(pa_context_get_source_info_by_name(context_.get(), defaultSource_.c_str(), &Capture::sourceInfo, this))) {
      return timedOut_ ? std::optional<std::string>("The audio server did not answer") : std::nullopt;
    }
    if (!sourceFound_ || sourceIsMonitor_) return std::string("No microphone found");
    return std::nullopt;
  }

  std::optional<std::string> openStream() {
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(kFormat.sampleRate),
                              static_cast<uint8_t>(kFormat.channelCount)};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    stream_.reset(pa_stream_new(context_.get(), "Dictation", &sampleFormat, &map));
    if (!stream_) return std::string("Microphone refused: ") + pa_strerror(pa_context_errno(context_.get()));
    pa_stream_set_state_callback(stream_.get(), &Capture::signalStream, this);
    pa_stream_set_read_callback(stream_.get(), &Capture::readable, this);
    // Fragments of one tap buffer: the server sends each as soon as it is full.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = frames_ * static_cast<uint32_t>(sizeof(float));
    pa_stream_set_moved_callback(stream_.get(), &Capture::moved, this);
    if (pa_stream_connect_record(stream_.get(), nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) return streamFailure();
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_.get());
      if (state == PA_STREAM_READY) {
        recording_ = true;
        return std::nullopt;
      }
      if (!PA_STREAM_IS_GOOD(state)) return streamFailure();
      if (timedOut_) return std::string("The audio server did not answer");
      pa_threaded_mainloop_wait(mainloop_.get());
    }
  }

  std::string streamFailure() {
    int code = pa_context_errno(context_.get());
    if (code == PA_ERR_NOENTITY) return "No microphone found";
    return std::string("Microphone refused: ") + pa_strerror(code);
  }

  // Cuts what the server sends into tap buffers of exactly frames_ frames. The tap runs right
  // here, on the mainloop thread.
  void read() {
    while (pa_stream_readable_size(stream_.get()) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
        return lose(std::string("reading the microphone failed: ") + pa_strerror(pa_context_errno(context_.get())));
      }
      if (bytes == 0) return;
      // After a loss what still comes is dropped unseen (a monitor's sound, after a move).
      if (data && !lost_) {
        const auto* in = static_cast<const float*>(data);
        size_t count = bytes / sizeof(float);
        while (count > 0) {
          size_t take = std::min<size_t>(count, frames_ - samples_.size());
          samples_.insert(samples_.end(), in, in + take);
          in += take;
          count -= take;
          if (samples_.size() == frames_) {
            emit();
            samples_.clear();
          }
        }
      }
      // A hole (no data) is a gap the server could not fill; it is skipped, not padded.
      pa_stream_drop(stream_.get());
    }
  }

  void emit() {
    const float* channels[1] = {samples_.data()};
    AudioBuffer buffer;
    buffer.floatChannelData = channels;
    buffer.channelCount = 1;
    buffer.frameLength = frames_;
    buffer.format = kFormat;
    tap_.deliver(buffer);
  }

  // Once recording, on the mainloop thread: the capture has ended on its own. Said once, here
  // and to the engine's owner; no tap block runs after it.
  void lose(const std::string& what) {
    if (lost_) return;
    lost_ = true;
    say("microphone lost during a recording: " + what + "; what was heard until then goes in at the release");
    tap_.lost(what);
  }

  static void signalState(pa_context* context, void* self) {
    auto* capture = static_cast<Capture*>(self);
    if (capture->recording_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      capture->lose("the audio server went away");
    }
    pa_threaded_mainloop_signal(capture->mainloop_.get(), 0);
  }
  static void signalStream(pa_stream* stream, void* self) {
    auto* capture = static_cast<Capture*>(self);
    if (capture->recording_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      // The connection fails first when the whole server went; alone, the stream ends when the
      // server took its source away.
      pa_context* context = pa_stream_get_context(stream);
      const int code = pa_context_errno(context);
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        capture->lose("the audio server went away");
      } else if (code == PA_OK || code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) {
        capture->lose("the microphone was removed");
      } else {
        capture->lose(std::string("the recording failed: ") + pa_strerror(code));
      }
    }
    pa_threaded_mainloop_signal(capture->mainloop_.get(), 0);
  }

  static void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* capture = static_cast<Capture*>(self);
    capture->timedOut_ = true;
    pa_threaded_mainloop_signal(capture->mainloop_.get(), 0);
  }
  static void serverInfo(pa_context*, const pa_server_info* info, void* self) {
    auto* capture = static_cast<Capture*>(self);
    if (info && info->default_source_name) capture->defaultSource_ = info->default_source_name;
    pa_threaded_mainloop_signal(capture->mainloop_.get(), 0);
  }
  static void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* capture = static_cast<Capture*>(self);
    if (eol == 0 && info) {
      capture->sourceFound_ = true;
      capture->sourceIsMonitor_ = info->monitor_of_sink != PA_INVALID_INDEX;
    }
    pa_threaded_mainloop_signal(capture->mainloop_.get(), 0);
  }
  static void readable(pa_stream*, size_t, void* self) { static_cast<Capture*>(self)->read(); }

  // The recording was moved to another source: by the user (a sound settings panel), or by the
  // server when the microphone went away and something else was left. A move to another
  // microphone goes on; one to the monitor of an output would record what the speakers play,
  // which is the microphone lost.
  static void moved(pa_stream* stream, void* self) {
    auto* capture = static_cast<Capture*>(self);
    const char* source = pa_stream_get_device_name(stream);
    if (!capture->recording_ || !source) return;
    OperationPtr(pa_context_get_source_info_by_name(pa_stream_get_context(stream), source, &Capture::movedTo, self));
  }
  static void movedTo(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* capture = static_cast<Capture*>(self);
    if (eol == 0 && info && info->monitor_of_sink != PA_INVALID_INDEX && capture->recording_) {
      capture->lose("the microphone was removed");
    }
  }

  TapSlot& tap_;
  const uint32_t frames_;
  std::vector<float> samples_;  // the capture thread's alone once recording
  // Set while the mainloop lock is held.
  bool timedOut_ = false;
  std::string defaultSource_;
  bool sourceFound_ = false;
  bool sourceIsMonitor_ = false;
  bool running_ = false;
  bool recording_ = false;  // the stream was ready
  bool lost_ = false;       // and ended on its own since
  // Released in reverse order: stream, connection, mainloop.
  MainloopPtr mainloop_;
  ContextPtr context_;
  StreamPtr stream_;
};

class Engine final : public AudioEngine, public AudioInputNode {
 public:
  explicit Engine(const PulseAudioOptions& options) : options_(options) {}
  ~Engine() override { stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  AudioInputNode& inputNode() override { return *this; }
  // Every start connects afresh; there is nothing to get ready ahead of it.
  void prepare() override {}

  std::optional<std::string> start() override {
    if (capture_) return std::nullopt;
    std::string error;
    capture_ = Capture::open(options_, tap_, error);
    if (!capture_) return error;
    return std::nullopt;
  }

  // Not from inside the tap: it waits for the capture thread.
  void stop() override { capture_.reset(); }
  // From a successful start() to stop(), even when the server went away meanwhile (the buffers
  // just stop coming): stop() is what takes the recording down.
  bool isRunning() override { return capture_ != nullptr; }

  AudioFormat outputFormat(int) override { return kFormat; }
  // The tap always receives the output format; the buffer size takes effect at the next start.
  void installTap(int bus, uint32_t bufferSize, AudioFormat, AudioTapBlock block) override {
    if (bus == 0) tap_.install(bufferSize, std::move(block));
  }
  void removeTap(int bus) override {
    if (bus == 0) tap_.remove();
  }
  void setLostHandler(AudioLostHandler handler) override { tap_.setLostHandler(std::move(handler)); }

 private:
  const PulseAudioOptions options_;
  TapSlot tap_;
  std::unique_ptr<Capture> capture_;  // after tap_: it is released first
};

class Service final : public AudioService {
 public:
  explicit Service(PulseAudioOptions options) : options_(std::move(options)) {}
  std::unique_ptr<AudioEngine> makeEngine() override { return std::make_unique<Engine>(options_); }

 private:
  const PulseAudioOptions options_;
};

}  // namespace

std::unique_ptr<AudioService> makePulseAudioService(PulseAudioOptions options) {
  return std::make_unique<Service>(std::move(options));
}

}  // namespace mv::linux_platform

// libpulse writes its own log to standard error (its errors; more with PULSE_LOG set) and has
// no public way to turn it off. Every line it logs goes through this function of its private
// common library, which calls it through its procedure linkage table, so the definition here,
// which the program exports (speech.cmake), stands in for the library's: the lines go to
// standard error only when the user asks for the libraries' messages. `level` counts from 0 for
// errors, 1 for warnings, up to 4 for debugging. A failed assertion aborts right after its line,
// which is said in any case. Like the library's own, it leaves errno as it was: callers log
// before they look at it.
extern "C" void pa_log_levelv_meta(int level, const char*, int, const char*, const char* format, va_list args) {
  const int savedErrno = errno;
  constexpr int kWarning = 1;
  int most = kWarning;
  if (const char* asked = std::getenv("PULSE_LOG"); asked && *asked) most = std::max(most, std::atoi(asked));
  const bool aborting = format && std::strstr(format, "Aborting");
  if (format && (level <= most || aborting)) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    mv::linux_platform::relay("PulseAudio", text);
    if (aborting) mv::linux_platform::sayLibraryEndsAgent("the audio library (PulseAudio)");
  }
  errno = savedErrno;
}
