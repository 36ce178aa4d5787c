#pragma once

#include "platform/platform.h"

namespace mv::testing_support {

// A platform that hands out another platform's services: a test's subclass replaces the ones it
// stands in for. The other platform may be a member of the subclass, made after this base: it
// is only used once the subclass is made.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

  MainQueue& mainQueue() override { return inner_.mainQueue(); }
  Clock& clock() override { return inner_.clock(); }
  Defaults& defaults() override { return inner_.defaults(); }
  LocaleService& locale() override { return inner_.locale(); }
  EventTapService& eventTaps() override { return inner_.eventTaps(); }
  EventPoster& eventPoster() override { return inner_.eventPoster(); }
  Screens& screens() override { return inner_.screens(); }
  Pasteboard& pasteboard() override { return inner_.pasteboard(); }
  SpeechService& speech() override { return inner_.speech(); }
  AudioService& audio() override { return inner_.audio(); }
  Sounds& sounds() override { return inner_.sounds(); }
  WindowSystem& windows() override { return inner_.windows(); }
  StatusBar& statusBar() override { return inner_.statusBar(); }
  Permissions& permissions() override { return inner_.permissions(); }
  LoginItems& loginItems() override { return inner_.loginItems(); }
  Workspace& workspace() override { return inner_.workspace(); }
  Application& application() override { return inner_.application(); }
  const Words& words() override { return inner_.words(); }

 private:
  Platform& inner_;
};

}  // namespace mv::testing_support
