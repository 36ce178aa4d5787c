#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard_history.h"
#include "overlays/key_view.h"
#include "platform/platform.h"

namespace mv {

// The floating list of clipboard-history entries, newest first, one clickable row each; picking
// a row hides the panel and hands the entry to onPick. Never takes keyboard focus.
class ClipChooser {
 public:
  explicit ClipChooser(Platform& platform);
  ClipChooser(const ClipChooser&) = delete;
  ClipChooser& operator=(const ClipChooser&) = delete;

  // Rebuilds the whole content for `entries`, places the panel at the pointer and brings it to
  // the front. Rows and ages stay as shown until the next show().
  void show(const std::vector<ClipboardHistory::Entry>& entries);
  void hide() { panel_->orderOut(); }
  bool isVisible() const { return panel_->isVisible(); }
  // Whether a point in event coordinates (origin top-left of the primary screen, y down) lies in
  // the panel's frame. Does not look at visibility; false without any screen.
  bool contains(Point eventPoint) const;

  // "just now" under a minute (also for a date in the future), else whole minutes: "2m ago".
  static std::string age(TimePoint date, TimePoint now);

  std::function<void(const ClipboardHistory::Entry&)> onPick;
  std::function<void()> onClear;

  static constexpr double kWidth = 420;

 private:
  void place(double height);

  Platform& platform_;
  std::shared_ptr<Panel> panel_;
  std::shared_ptr<View> bg_;
  std::vector<std::shared_ptr<KeyView>> keys_;
  // Presses hold the chooser weakly through this token; it dies with the chooser.
  std::shared_ptr<ClipChooser*> self_;
};

}  // namespace mv
