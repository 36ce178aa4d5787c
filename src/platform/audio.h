#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mv {

struct AudioFormat {
  double sampleRate = 16000;
  uint32_t channelCount = 1;
};

// One captured buffer, valid only during the tap block that receives it.
struct AudioBuffer {
  // Per-channel pointers to 32-bit float samples, or null when the buffer carries no float data.
  const float* const* floatChannelData = nullptr;
  uint32_t channelCount = 0;
  uint32_t frameLength = 0;  // valid frames in each channel
  AudioFormat format;
};

// Called once per captured buffer on the audio thread. It must never wait for the main thread.
using AudioTapBlock = std::function<void(const AudioBuffer&)>;

// Called when a running capture ends on its own, with what happened in the user's words ("the
// audio server went away"). It must never wait for the main thread.
using AudioLostHandler = std::function<void(const std::string& what)>;

class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  virtual AudioFormat outputFormat(int bus) = 0;
  // One tap per bus. Removing a tap that does not exist is harmless.
  virtual void installTap(int bus, uint32_t bufferSize, AudioFormat format, AudioTapBlock block) = 0;
  virtual void removeTap(int bus) = 0;
};

// The microphone capture engine. Created once and started and stopped per recording.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual AudioInputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // Starts capture. Returns the user-facing description of the failure when the input cannot
  // run (no microphone, no audio server), nothing on success.
  virtual std::optional<std::string> start() = 0;
  // Prompt: no tap block runs after it returns.
  virtual void stop() = 0;
  virtual bool isRunning() = 0;
  // The handler of a capture that ends on its own (the audio server gone, the microphone
  // removed, the stream failing): called at most once per start(), on any thread, never from
  // stop(); no tap block runs after it. The engine still counts as running until stop(). The
  // handler stays installed across starts. An engine whose capture cannot end on its own may
  // ignore it.
  virtual void setLostHandler(AudioLostHandler handler) { (void)handler; }
};

class AudioService {
 public:
  virtual ~AudioService() = default;
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
};

}  // namespace mv
