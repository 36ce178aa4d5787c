/*
 * Builds frames from a device's single events, ending one at a SYN_REPORT or, after an overflow,
 * at endResync(), and adds the high-resolution wheel events that a frame lacks.
 */
#include "platform/evdev/input_frames.h"

#include <linux/input-event-codes.h>

#include <algorithm>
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

// An empty frame gives nothing, so a lone SYN_REPORT passes nothing on. The source stays in frame_
// for the next one.
std::optional<Frame> FrameAssembler::finish() {
  if (frame_.events.empty()) return std::nullopt;
  Frame done{frame_.source, std::move(frame_.events)};
  frame_.events.clear();
  return done;
}

namespace {

const InputEvent* relative(const Frame& frame, uint16_t code) {
  auto found = std::find_if(frame.events.begin(), frame.events.end(),
                            [code](const InputEvent& e) { return e.type == EV_REL && e.code == code; });
  return found == frame.events.end() ? nullptr : &*found;
}

void addFine(Frame& frame, uint16_t notches, uint16_t fine) {
  constexpr int32_t kPerNotch = 120;
  const InputEvent* notch = relative(frame, notches);
  if (!notch || relative(frame, fine)) return;
  // Read before push_back(), which may move the events and leave `notch` dangling. Two notches
  // down, -2, become -240.
  const int32_t value = notch->value * kPerNotch;
  frame.events.push_back(InputEvent{EV_REL, fine, value});
}

}  // namespace

void addHighResolutionWheel(Frame& frame) {
  addFine(frame, REL_WHEEL, REL_WHEEL_HI_RES);
  addFine(frame, REL_HWHEEL, REL_HWHEEL_HI_RES);
}

}  // namespace mv::evdev
