#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace mv {

// The small dark panel next to the pointer that tells what a recording is doing. Never takes
// focus or clicks. Owned by shared_ptr so that a flash's delayed hide can hold it weakly.
class HUD : public std::enable_shared_from_this<HUD> {
 public:
  static std::shared_ptr<HUD> create(Platform& platform);
  HUD(const HUD&) = delete;
  HUD& operator=(const HUD&) = delete;

  // Shows `text` with the dot in `color`, placed anew next to the pointer.
  void show(const std::string& text, Color color = Color::systemRed());
  // Changes only the text.
  void update(const std::string& text);
  // Changes only the dot's opacity: min(level * 18, 0.65) + 0.35.
  void level(float level);
  // Shows, then hides 2.2 s later. That hide is never cancelled or moved by later calls.
  void flash(const std::string& text, Color color);
  void hide();

  std::shared_ptr<Panel> panel;
  std::shared_ptr<Label> label;
  std::shared_ptr<View> dot;

 private:
  explicit HUD(Platform& platform);
  Platform& platform_;
};

}  // namespace mv
