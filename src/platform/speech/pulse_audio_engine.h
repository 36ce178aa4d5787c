#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"

namespace mv::linux_platform {

struct PulseAudioOptions {
  // The server to connect to, in PulseAudio's notation ("unix:/path/native"). Empty: the
  // default one ($PULSE_SERVER, client.conf, or the session's). A server is never spawned.
  std::string server;
  std::string applicationName = "Murmurvane";
  // How long start() waits for the server to answer before it gives up.
  double connectTimeoutSeconds = 5.0;
};

// Microphone capture through PulseAudio (PipeWire serves the same API). Each engine records the
// server's default source, resampled by the server to 16 kHz mono 32-bit float, and hands its
// tap buffers of the tap's size (1024 frames unless asked otherwise) on a capture thread of its
// own. Every start() connects afresh and every stop() takes everything down again, so the
// engine follows a server restart or a new default source from one recording to the next.
std::unique_ptr<AudioService> makePulseAudioService(PulseAudioOptions options = {});

}  // namespace mv::linux_platform
