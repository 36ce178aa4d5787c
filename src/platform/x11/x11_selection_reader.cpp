/*
 * Fetches the contents of an X selection over a connection of its own, in one piece or in chunks
 * under the INCR protocol. Opening checks for XFixes and sets up a hidden window; listing the
 * targets and reading one of them both go through the same conversion loop, which asks the owner,
 * waits for events and collects the property. The caller's budget is shared by successive calls:
 * its deadline caps the waiting, and its byte count shrinks with each completed transfer. The
 * window and its single property are reused between transfers, so one must end before the next
 * begins.
 */
#include "platform/x11/x11_selection_reader.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/pasteboard.h"

namespace mv::linux_platform {

namespace {

using Clock = std::chrono::steady_clock;

// Property data as the bytes the owner wrote: 16- and 32-bit items come from Xlib as short
// and long, and go back to their wire width.
void appendItems(std::string& out, const unsigned char* data, unsigned long count, int format) {
  // The output width follows the format, not the memory layout: where long has 64 bits, two 32-bit
  // items occupy 16 bytes in Xlib's buffer but add 8 bytes here, in host byte order. Other formats
  // add nothing.
  if (format == 8) {
    out.append(reinterpret_cast<const char*>(data), count);
  } else if (format == 16) {
    const auto* items = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<uint16_t>(items[i]);
      out.append(reinterpret_cast<const char*>(&v), 2);
    }
  } else if (format == 32) {
    const auto* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<uint32_t>(items[i]);
      out.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
}

// Owns the connection it is given and closes it on destruction. The event queue, window and
// property serve one transfer at a time, so calls must not overlap.
class X11SelectionReader final : public SelectionReader {
 public:
  X11SelectionReader(Display* display, Atom selection, int fixesEventBase, std::chrono::milliseconds stallTimeout,
                     int cancelFd);
  ~X11SelectionReader() override;
  X11SelectionReader(const X11SelectionReader&) = delete;
  X11SelectionReader& operator=(const X11SelectionReader&) = delete;

  Outcome targets(std::vector<std::string>& out, Budget& budget) override;
  Result read(std::string_view target, Budget& budget) override;

 private:
  enum class Wait { kEvent, kTimedOut, kCancelled };

  Result convert(Atom target, Budget& budget);
  // Ends a conversion without data. Pass true for `transferring` when the owner may still write to
  // the window, which is then replaced.
  Result ended(Outcome outcome, bool transferring);
  // Waits for the connection's next event until `deadline`.
  Wait nextEvent(XEvent& event, Clock::time_point deadline);
  // Reads and deletes the property, appending at most `limit` bytes; false when it is not
  // there. `tooLarge` is set when it holds more.
  bool takeProperty(std::string& data, Atom& type, int& format, size_t limit, bool& tooLarge);
  // A window of our own again, after a transfer left unfinished: the owner that still writes
  // chunks of it writes to a window that is gone, never into the next transfer.
  void freshWindow();
  bool ownerChanged(const XEvent& event) const;
  std::string atomName(Atom atom);

  Display* display_;
  Atom selection_;
  Atom property_;
  Atom incr_;
  Window window_ = None;
  int fixesEventBase_;
  // Longest silence allowed between two steps of a transfer; it restarts with each chunk, while
  // the budget's deadline does not move.
  std::chrono::milliseconds stallTimeout_;
  // Readable means cancel; negative means there is nothing to watch.
  int cancelFd_;
};

}  // namespace

// The clock starts here, so time spent between two reads on the same budget counts too.
SelectionReader::Budget SelectionReader::Budget::forClip() {
  return Budget{Clock::now() + clip_limits::kReadDeadline, clip_limits::kMaxClipBytes};
}

std::unique_ptr<SelectionReader> SelectionReader::open(_XDisplay* sameServerAs, std::string_view selection,
                                                       std::chrono::milliseconds stallTimeout, int cancelFd) {
  Display* display = XOpenDisplay(sameServerAs ? DisplayString(sameServerAs) : nullptr);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  // Without XFixes there would be no notice of an owner that changes or dies in mid-transfer, so
  // no reader is made.
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
    XCloseDisplay(display);
    return nullptr;
  }
  int major = 0;
  int minor = 0;
  XFixesQueryVersion(display, &major, &minor);
  const Atom atom = XInternAtom(display, std::string(selection).c_str(), False);
  return std::make_unique<X11SelectionReader>(display, atom, eventBase, stallTimeout, cancelFd);
}

X11SelectionReader::X11SelectionReader(Display* display, Atom selection, int fixesEventBase,
                                       std::chrono::milliseconds stallTimeout, int cancelFd)
    : display_(display),
      selection_(selection),
      property_(XInternAtom(display, "MURMURVANE_SELECTION", False)),
      incr_(XInternAtom(display, "INCR", False)),
      fixesEventBase_(fixesEventBase),
      stallTimeout_(stallTimeout),
      cancelFd_(cancelFd) {
  freshWindow();
}

X11SelectionReader::~X11SelectionReader() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void X11SelectionReader::freshWindow() {
  if (window_ != None) XDestroyWindow(display_, window_);
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  // Selected before any conversion is requested: chunks are announced only by PropertyNotify, and
  // one missed would leave the transfer waiting until it stalls.
  XSelectInput(display_, window_, PropertyChangeMask);
  XFixesSelectSelectionInput(display_, window_, selection_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(display_, False);
}

SelectionReader::Outcome X11SelectionReader::targets(std::vector<std::string>& out, Budget& budget) {
  out.clear();
  Result result = convert(XInternAtom(display_, "TARGETS", False), budget);
  if (result.status != Outcome::kOk) return result.status;
  std::vector<Atom> atoms;
  // The atoms were packed to 4 bytes each by appendItems, so they are read back at that width
  // rather than as Atom, which may be wider. Leftover bytes short of a full item are ignored;
  // zeros and duplicates are dropped, and the owner's order is kept.
  for (size_t i = 0; i + 4 <= result.data.size(); i += 4) {
    uint32_t v = 0;
    std::memcpy(&v, result.data.data() + i, 4);
    if (v != None && std::find(atoms.begin(), atoms.end(), v) == atoms.end()) atoms.push_back(v);
  }
  if (atoms.empty()) return Outcome::kOk;
  std::vector<char*> names(atoms.size(), nullptr);
  // One round trip for all names; an atom that does not exist leaves its name null.
  XGetAtomNames(display_, atoms.data(), static_cast<int>(atoms.size()), names.data());
  for (char* name : names) {
    if (!name) continue;
    out.emplace_back(name);
    XFree(name);
  }
  return Outcome::kOk;
}

SelectionReader::Result X11SelectionReader::read(std::string_view target, Budget& budget) {
  // Looks the name up without creating it: an atom that does not exist on the server cannot be one
  // the owner offers, so the request is spared.
  const Atom atom = XInternAtom(display_, std::string(target).c_str(), True);
  if (atom == None) return Result{Outcome::kRefused, {}, {}};
  return convert(atom, budget);
}

SelectionReader::Result X11SelectionReader::ended(Outcome outcome, bool transferring) {
  if (transferring) freshWindow();
  return Result{outcome, {}, {}};
}

SelectionReader::Result X11SelectionReader::convert(Atom target, Budget& budget) {
  Result result;
  // Nothing has been asked of the owner at this point, so these early exits keep the window.
  if (Clock::now() >= budget.deadline) return ended(Outcome::kTimedOut, false);
  if (XGetSelectionOwner(display_, selection_) == None) return ended(Outcome::kNoOwner, false);
  // Whatever is queued belongs to earlier transfers or earlier owners.
  XDeleteProperty(display_, window_, property_);
  // Brings the notification of the deletion above into the queue, so that the drain below removes
  // it along with older events.
  XSync(display_, False);
  XEvent event;
  while (XPending(display_) > 0) XNextEvent(display_, &event);

  XConvertSelection(display_, selection_, target, property_, window_, CurrentTime);
  XFlush(display_);
  auto stallEnd = Clock::now() + stallTimeout_;
  bool incremental = false;
  for (;;) {
    // Whichever limit comes first ends the wait, and both report a timeout.
    const Wait wait = nextEvent(event, std::min(stallEnd, budget.deadline));
    // The request is already out and the owner may answer later, so the window is given up even if
    // no chunk has arrived.
    if (wait == Wait::kCancelled) return ended(Outcome::kCancelled, true);
    if (wait == Wait::kTimedOut) return ended(Outcome::kTimedOut, true);
    // Chunks collected so far are dropped: a partial value is never returned as a success.
    if (ownerChanged(event)) return ended(Outcome::kOwnerGone, incremental);
    if (!incremental && event.type == SelectionNotify) {
      const XSelectionEvent& notify = event.xselection;
      // An answer to some other request is skipped without extending the stall limit.
      if (notify.requestor != window_ || notify.selection != selection_ || notify.target != target) continue;
      if (notify.property == None) return ended(Outcome::kRefused, false);
      std::string data;
      Atom type = None;
      int format = 0;
      bool tooLarge = false;
      if (!takeProperty(data, type, format, budget.bytes, tooLarge)) return ended(Outcome::kFailed, false);
      if (tooLarge) return ended(Outcome::kTooLarge, false);
      if (type == incr_) {
        // Deleting the property (done) asks the owner for the first chunk. Its value is a
        // lower bound of the size: reserved within the budget, and more than it ends the read
        // before a chunk is asked for.
        uint32_t size = 0;
        // A malformed size leaves zero here; the chunks are still held to the budget as they
        // arrive.
        if (format == 32 && data.size() >= 4) std::memcpy(&size, data.data(), 4);
        if (size > budget.bytes) return ended(Outcome::kTooLarge, true);
        result.data.reserve(size);
        incremental = true;
        stallEnd = Clock::now() + stallTimeout_;
        continue;
      }
      // Cannot wrap below zero, since takeProperty has refused anything larger than the budget.
      budget.bytes -= data.size();
      result.data = std::move(data);
      result.type = atomName(type);
      result.status = Outcome::kOk;
      return result;
    }
    // Our own deletions also raise PropertyNotify, but with the state PropertyDelete; only a newly
    // written value is a chunk.
    if (incremental && event.type == PropertyNotify && event.xproperty.window == window_ &&
        event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue) {
      const size_t before = result.data.size();
      Atom type = None;
      int format = 0;
      bool tooLarge = false;
      // The budget is charged once, at the end, so what is already collected is subtracted here:
      // with 100 bytes allowed and 60 collected, the next chunk may hold 40. With nothing left,
      // the empty closing chunk still passes.
      if (!takeProperty(result.data, type, format, budget.bytes - before, tooLarge)) return ended(Outcome::kFailed, true);
      if (tooLarge) return ended(Outcome::kTooLarge, true);
      stallEnd = Clock::now() + stallTimeout_;
      if (result.data.size() != before) continue;
      // A chunk of length zero ends the transfer.
      budget.bytes -= result.data.size();
      result.type = atomName(type);
      result.status = Outcome::kOk;
      return result;
    }
  }
}

// Queued events are handed out before the deadline or the cancel descriptor is looked at. XPending
// also reads what the socket holds, so after poll wakes the loop simply goes round again.
X11SelectionReader::Wait X11SelectionReader::nextEvent(XEvent& event, Clock::time_point deadline) {
  for (;;) {
    if (XPending(display_) > 0) {
      XNextEvent(display_, &event);
      return Wait::kEvent;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions, so less than a millisecond left counts as expired. Above that,
    // poll gets one more: 3.9 ms becomes 3 and waits 4, which avoids waking just short of the
    // deadline.
    if (left <= 0) return Wait::kTimedOut;
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    ::poll(fds, cancelFd_ >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
    // The descriptor is not drained here, so it stays readable and cancels later waits too until
    // its owner clears it.
    if (cancelFd_ >= 0 && (fds[1].revents & POLLIN)) return Wait::kCancelled;
  }
}

bool X11SelectionReader::takeProperty(std::string& data, Atom& type, int& format, size_t limit, bool& tooLarge) {
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* bytes = nullptr;
  // In 32-bit units: one more than the limit, so that a property over it shows as bytes left
  // after; the server sends no more than that.
  const long units = static_cast<long>(std::min<size_t>(limit / 4 + 1, LONG_MAX / 4));
  // The server deletes the property only if this request reads it to the end. In an incremental
  // transfer that deletion is the owner's signal to write the next chunk.
  const int status = XGetWindowProperty(display_, window_, property_, 0, units, True, AnyPropertyType, &type,
                                        &format, &count, &after, &bytes);
  if (status != Success || type == None) {
    if (bytes) XFree(bytes);
    return false;
  }
  const size_t size = count * static_cast<size_t>(format / 8);
  // Both tests are needed because reads go in 4-byte units: a limit of 10 asks for 3 units, so a
  // 12-byte property leaves nothing after it yet is over the limit. When it is too large, `data`
  // stays untouched.
  tooLarge = after > 0 || size > limit;
  if (!tooLarge) appendItems(data, bytes, count, format);
  XFree(bytes);
  return true;
}

std::string X11SelectionReader::atomName(Atom atom) {
  std::string out;
  if (char* name = XGetAtomName(display_, atom)) {
    out = name;
    XFree(name);
  }
  return out;
}

bool X11SelectionReader::ownerChanged(const XEvent& event) const {
  // XFixes event numbers are assigned by the server, hence the base. The subtype is not examined:
  // a new owner, a destroyed owner window and a closed owner client all count as a change.
  if (event.type != fixesEventBase_ + XFixesSelectionNotify) return false;
  return reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == selection_;
}

}  // namespace mv::linux_platform
