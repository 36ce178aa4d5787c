#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/speech.h"

namespace mv::desktop {

// Stand-ins until on-device dictation lands: a speech service that supports no locale and has
// no recognizer (a hold shows "Language not supported"), and an audio service whose engines
// never start ("No microphone found").
std::unique_ptr<SpeechService> makeNoSpeechService();
std::unique_ptr<AudioService> makeNoAudioService();

}  // namespace mv::desktop
