#include "app/controller.h"

namespace mv {

namespace {
constexpr const char* kAccessibilityDescription = "Murmurvane";
constexpr double kTrustRetrySeconds = 1.5;
}  // namespace

std::shared_ptr<Controller> Controller::create(Platform& platform) {
  return std::shared_ptr<Controller>(new Controller(platform));
}

// Members are built in the order the header declares them: the history must precede the inserter,
// and the inserter the palette, because each is handed to the next.
Controller::Controller(Platform& platform)
    : clipboardHistory(ClipboardHistory::create(platform)),
      inserter(platform, *clipboardHistory),
      dictation(Dictation::create(platform)),
      hud(HUD::create(platform)),
      palette(platform, inserter),
      chooser(platform),
      platform_(platform),
      prefs_(platform.defaults(), platform.locale()) {}

Controller::~Controller() {
  if (tap_) tap_->enable(false);
}

void Controller::start() {
  std::weak_ptr<Controller> weak = weak_from_this();
  // The model in use last time, if it is still on disk; nothing is fetched unasked.
  if (const std::string model = prefs_.speechModel(); !model.empty()) platform_.speech().chooseModel(model, false);
  platform_.speech().observeModels([weak, &queue = platform_.mainQueue()](std::optional<SpeechModelNotice> notice) {
    queue.post([weak, notice = std::move(notice)] {
      if (auto self = weak.lock()) self->modelNotice(notice);
    });
  });
  // A setting the store could not save holds for this run; the user hears of it at once.
  platform_.defaults().observeWriteFailures([weak, &queue = platform_.mainQueue()](const std::string& message) {
    queue.post([weak, message] {
      if (auto self = weak.lock()) self->hud->flash(message, Color::systemOrange());
    });
  });
  buildMenu();

  dictation->onPartial = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->hud->update(text.empty() ? "Listening\xE2\x80\xA6" : text);
  };
  dictation->onLevel = [weak](float level) {
    if (auto self = weak.lock()) self->hud->level(level);
  };
  dictation->onLoaded = [weak] {
    if (auto self = weak.lock()) self->modelLoaded();
  };

  clipboardHistory->start();
  palette.onPaste = [weak] {
    if (auto self = weak.lock()) self->pasteFromPalette();
  };
  chooser.onPick = [history = clipboardHistory](const ClipboardHistory::Entry& entry) { history->paste(entry); };
  chooser.onClear = [history = clipboardHistory] { history->clear(); };

  // The answers are not used: a missing grant shows later as a recording that cannot start.
  Permissions& permissions = platform_.permissions();
  permissions.requestSpeechAuthorization([] {});
  permissions.requestMicrophoneAccess([] {});

  if (permissions.isProcessTrusted(/*prompt=*/true)) {
    installTap();
    return;
  }
  setStatusIcon("exclamationmark.triangle");
  // Checks again, never prompting, until trusted; kept alive by the run loop alone.
  platform_.mainQueue().scheduleTimer(kTrustRetrySeconds, true, [weak, &permissions](Timer& timer) {
    if (!permissions.isProcessTrusted(/*prompt=*/false)) return;
    timer.invalidate();
    if (auto self = weak.lock()) self->installTap();
  });
}

void Controller::pasteFromPalette() {
  // Expired entries must go before the count: with two entries, one of them 31 minutes old, one is
  // left and Command-V is posted instead of showing the chooser.
  clipboardHistory->prune();
  if (clipboardHistory->entries.size() >= 2 && prefs_.clipHistory()) {
    if (chooser.isVisible()) {
      chooser.hide();
    } else {
      chooser.show(clipboardHistory->entries);
    }
    return;
  }
  // Too little history to choose from: paste what is on the pasteboard.
  inserter.postKey(Key::kV, Modifier::kCommand);
}

void Controller::installTap() {
  auto created = platform_.eventTaps().createTap(kTapEventKinds, &tapCallback, this);
  if (!created) {
    hud->flash(platform_.words().needsInputAccess(), Color::systemOrange());
    return;
  }
  tap_ = std::move(created);
  tap_->setHoldDelay(prefs_.holdDelay());
  tap_->addToMainRunLoop();
  tap_->enable(true);
  setStatusIcon("mic");
}

void Controller::setStatusIcon(const std::string& symbol) {
  if (statusItem && statusItem->hasButton()) statusItem->setImage(symbol, kAccessibilityDescription);
}

Event* tapCallback(EventKind kind, Event* event, void* userInfo) {
  if (!userInfo) return event;
  // Hold the controller for the duration of the call.
  std::shared_ptr<Controller> controller = static_cast<Controller*>(userInfo)->weak_from_this().lock();
  // The lock fails once the last owner has let go, for example during destruction; the event then
  // passes through.
  if (!controller) return event;
  return controller->handle(kind, event);
}

}  // namespace mv
