#include "platform/evdev/input_frames.h"

#include <linux/input-event-codes.h>

#include <utility>

namespace mv::evdev {

std::optional<Frame> FrameAssembler::add(const InputEvent& event) {
  if (event.type == EV_SYN) {
    if (event.code == SYN_DROPPED) resyncing_ = true;
    if (event.code == SYN_REPORT && !resyncing_) return finish();
    if (event.code != SYN_MT_REPORT) return std::nullopt;  // a touchpad's older protocol needs it
  }
  frame_.events.push_back(event);
  return std::nullopt;
}

std::optional<Frame> FrameAssembler::endResync() {
  if (!resyncing_) return std::nullopt;
  resyncing_ = false;
  return finish();
}

std::optional<Frame> FrameAssembler::finish() {
  if (frame_.events.empty()) return std::nullopt;
  Frame done{frame_.source, std::move(frame_.events)};
  frame_.events.clear();
  return done;
}

}  // namespace mv::evdev
