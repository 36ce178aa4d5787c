#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/events.h"

namespace mv {

class Prefs;

// The rules of the middle button, in one place. A press is taken (swallowed) and becomes, by
// what happens next:
//   a click   released before the hold deadline: it goes on to the applications after all;
//   a drag    moved more than kDragDistance before the deadline: it goes on after all, with
//             the motion and the release that follow, as if nobody had looked;
//   a chord   a left click while it is held: the palette's, swallowed to the release;
//   a hold    still down at the deadline: the hold action runs, and the press is ours to its
//             release whatever became of the recording (cancelled, failed, gestures off).
// The machine only decides: each event in, a verdict and the actions that follow out, in the
// order they are to happen. The controller carries them out and owns the hold timer; the
// machine owns the state that the filter's rules read.
//
// A press that was taken is seen through to its release even when the gestures are switched
// off meanwhile; "enabled" only decides whether a new press or chord is taken.
class GestureMachine {
 public:
  enum class Phase {
    kIdle,     // no press of ours: the button is up, or its press went to the applications
    kPending,  // a press taken, the hold deadline still ahead
    kChord,    // a left click came during the press
    kHeld,     // the hold deadline came with the press still down
  };

  // How far (points, either way) the pointer may move from the press before the deadline and
  // the press still count as a click or a hold. Further, it is the application's drag.
  static constexpr double kDragDistance = 8.0;

  enum class Action {
    kCancelHold,       // the pending hold timer is cancelled and dropped
    kScheduleHold,     // a new hold timer runs onHoldDeadline at now + holdDelay; one stored
                       // from an earlier press is released, not cancelled
    kKeepPress,        // the taken press stays swallowed: a platform holding it back lets go
    kTogglePalette,    // queued
    kCancelRecording,  // at once, inside the callback
    kLetClickThrough,  // queued: the press and release go on as a click at pressLocation
    kLetDragThrough,   // queued: the press goes on at pressLocation, moved on to dragTo
    kHoldAction,       // the recording's start (the hold timer's body)
    kReleaseAction,    // queued: the recording's end
  };

  // What follows from one event or deadline.
  struct Outcome {
    bool swallow = false;
    std::array<Action, 4> actions{};
    size_t count = 0;
    Point at;      // kLetClickThrough, kLetDragThrough: where the press was
    Point dragTo;  // kLetDragThrough: where the pointer is now

    const Action* begin() const { return actions.data(); }
    const Action* end() const { return actions.data() + count; }
    void add(Action action) { actions[count++] = action; }
  };

  explicit GestureMachine(const Prefs& prefs) : prefs_(prefs) {}

  // One event of the tap, not one the program posted itself. Buttons other than the left and
  // the middle one, and kinds the rules have nothing for, pass.
  Outcome onEvent(EventKind kind, const Event& event);
  // The hold timer ran out.
  Outcome onHoldDeadline();
  // The tap let a pending press through by itself (the filter was too late): it is the
  // applications', and its hold timer is cancelled. A press kept already stays ours.
  Outcome onTapStalled();
  // Set by the recording control when a recording starts and when it ends or is cancelled.
  void setRecording(bool on) { recording_ = on; }

  Phase phase() const { return phase_; }
  bool pressing() const { return phase_ != Phase::kIdle; }
  bool recording() const { return recording_; }
  bool chordUsed() const { return phase_ == Phase::kChord; }
  bool swallowLeftUp() const { return swallowLeftUp_; }
  Point pressLocation() const { return pressLocation_; }

 private:
  Outcome onLeftDown();
  Outcome onLeftUp();
  Outcome onKeyDown(const Event& event);
  Outcome onMiddleDown(const Event& event);
  Outcome onMiddleDragged(const Event& event);
  Outcome onMiddleUp();

  const Prefs& prefs_;
  Phase phase_ = Phase::kIdle;
  bool recording_ = false;
  bool swallowLeftUp_ = false;
  Point pressLocation_;  // event coordinates
};

}  // namespace mv
