/*
 * Fetches the contents of an X selection through a private display connection and a hidden
 * one-pixel window that serves as requestor. Both public calls, the target list and the data read,
 * end in one conversion routine that clears the reply property, sends the request and then loops
 * over events until the transfer is settled. A reply arrives either whole in that property or as a
 * series of chunks, each fetched and deleted so that the owner sends the next. Since every
 * transfer uses the same window and property, only one can run at a time.
 */
#include "platform/x11/x11_selection_reader.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace mv::linux_platform {

namespace {

using Clock = std::chrono::steady_clock;

// Property data as the bytes the owner wrote: 16- and 32-bit items come from Xlib as short
// and long, and go back to their wire width.
void appendItems(std::string& out, const unsigned char* data, unsigned long count, int format) {
  if (format == 8) {
    out.append(reinterpret_cast<const char*>(data), count);
  } else if (format == 16) {
    const auto* items = reinterpret_cast<const short*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<uint16_t>(items[i]);
      out.append(reinterpret_cast<const char*>(&v), 2);
    }
  } else if (format == 32) {
    // Xlib hands 32-bit items over as longs, which take 8 bytes each on 64-bit Linux. Copying the
    // array raw would interleave padding: three atoms must give 12 bytes here, not 24.
    const auto* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      const auto v = static_cast<uint32_t>(items[i]);
      out.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
}

class X11SelectionReader final : public SelectionReader {
 public:
  X11SelectionReader(Display* display, Atom selection, int fixesEventBase, std::chrono::milliseconds stallTimeout);
  ~X11SelectionReader() override;
  X11SelectionReader(const X11SelectionReader&) = delete;
  X11SelectionReader& operator=(const X11SelectionReader&) = delete;

  Outcome targets(std::vector<std::string>& out) override;
  Result read(std::string_view target) override;

 private:
  Result convert(Atom target);
  // Waits for the connection's next event; false when the deadline passed first.
  bool nextEvent(XEvent& event, Clock::time_point deadline);
  // Reads and deletes the property; false when it is not there.
  bool takeProperty(std::string& data, Atom& type, int& format);
  bool ownerChanged(const XEvent& event) const;
  std::string atomName(Atom atom);

  Display* display_;
  Atom selection_;
  Atom property_;
  Atom incr_;
  Window window_;
  // Extension event numbers are assigned by the server at run time, so ownerChanged adds this base
  // to recognise the XFixes notices.
  int fixesEventBase_;
  std::chrono::milliseconds stallTimeout_;
};

}  // namespace

std::unique_ptr<SelectionReader> SelectionReader::open(_XDisplay* sameServerAs, std::string_view selection,
                                                       std::chrono::milliseconds stallTimeout) {
  Display* display = XOpenDisplay(sameServerAs ? DisplayString(sameServerAs) : nullptr);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
    // No reader object owns the connection yet, so it has to be closed by hand; later the
    // destructor does it.
    XCloseDisplay(display);
    return nullptr;
  }
  int major = 0;
  int minor = 0;
  // XFixes expects a client to announce its version before it makes other requests, so this
  // precedes the selection subscription in the constructor.
  XFixesQueryVersion(display, &major, &minor);
  const Atom atom = XInternAtom(display, std::string(selection).c_str(), False);
  return std::make_unique<X11SelectionReader>(display, atom, eventBase, stallTimeout);
}

X11SelectionReader::X11SelectionReader(Display* display, Atom selection, int fixesEventBase,
                                       std::chrono::milliseconds stallTimeout)
    : display_(display),
      selection_(selection),
      property_(XInternAtom(display, "MURMURVANE_SELECTION", False)),
      incr_(XInternAtom(display, "INCR", False)),
      window_(XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0)),
      fixesEventBase_(fixesEventBase),
      stallTimeout_(stallTimeout) {
  // Chunks of an incremental transfer are announced only by PropertyNotify, so without this mask
  // convert would stall after the INCR reply.
  XSelectInput(display_, window_, PropertyChangeMask);
  XFixesSelectSelectionInput(display_, window_, selection_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(display_, False);
}

X11SelectionReader::~X11SelectionReader() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

SelectionReader::Outcome X11SelectionReader::targets(std::vector<std::string>& out) {
  out.clear();
  Result result = convert(XInternAtom(display_, "TARGETS", False));
  if (result.status != Outcome::kOk) return result.status;
  std::vector<Atom> atoms;
  // Targets arrive as 4-byte atoms in native byte order. An incomplete last item is ignored: 10
  // bytes yield two atoms.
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

SelectionReader::Result X11SelectionReader::read(std::string_view target) {
  // The lookup does not create the atom. A name that no client has interned cannot be a target the
  // owner offers, so it is refused without asking.
  const Atom atom = XInternAtom(display_, std::string(target).c_str(), True);
  if (atom == None) return Result{Outcome::kRefused, {}, {}};
  return convert(atom);
}

SelectionReader::Result X11SelectionReader::convert(Atom target) {
  Result result;
  if (XGetSelectionOwner(display_, selection_) == None) {
    result.status = Outcome::kNoOwner;
    return result;
  }
  // Whatever is queued belongs to earlier transfers or earlier owners.
  XDeleteProperty(display_, window_, property_);
  // The round trip also brings in the notice caused by the deletion above, so that the drain loop
  // discards it along with the older events.
  XSync(display_, False);
  XEvent event;
  while (XPending(display_) > 0) XNextEvent(display_, &event);

  XConvertSelection(display_, selection_, target, property_, window_, CurrentTime);
  XFlush(display_);
  // Only the INCR reply and each chunk move this deadline on; unrelated events leave it alone, so
  // they cannot keep a silent owner's transfer alive.
  auto deadline = Clock::now() + stallTimeout_;
  bool incremental = false;
  for (;;) {
    if (!nextEvent(event, deadline)) {
      result.status = Outcome::kTimedOut;
      return result;
    }
    if (ownerChanged(event)) {
      result.status = Outcome::kOwnerGone;
      return result;
    }
    if (!incremental && event.type == SelectionNotify) {
      const XSelectionEvent& notify = event.xselection;
      if (notify.requestor != window_ || notify.selection != selection_ || notify.target != target) continue;
      if (notify.property == None) {
        result.status = Outcome::kRefused;
        return result;
      }
      std::string data;
      Atom type = None;
      int format = 0;
      // The status is still the default kFailed here: the owner announced a property that is not
      // there.
      if (!takeProperty(data, type, format)) return result;
      if (type == incr_) {
        // Deleting the property (done) asks the owner for the first chunk. Its value is a
        // lower bound of the size, reserved up to a limit (the owner may say anything).
        uint32_t size = 0;
        if (format == 32 && data.size() >= 4) std::memcpy(&size, data.data(), 4);
        // The cap of 256 MiB limits only the advance reservation; a larger transfer still grows
        // the string as chunks arrive.
        result.data.reserve(std::min<size_t>(size, size_t{256} << 20));
        incremental = true;
        deadline = Clock::now() + stallTimeout_;
        continue;
      }
      result.data = std::move(data);
      result.type = atomName(type);
      result.status = Outcome::kOk;
      return result;
    }
    // Each takeProperty deletes the property and so causes a PropertyDelete notice, which must be
    // skipped: reading then would find nothing and fail the transfer. The notice for the INCR
    // property itself comes before SelectionNotify, while `incremental` is still false, and is
    // skipped too.
    if (incremental && event.type == PropertyNotify && event.xproperty.window == window_ &&
        event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue) {
      const size_t before = result.data.size();
      Atom type = None;
      int format = 0;
      if (!takeProperty(result.data, type, format)) {
        // A partial transfer is never handed out as data.
        result.data.clear();
        return result;
      }
      deadline = Clock::now() + stallTimeout_;
      if (result.data.size() != before) continue;
      // A chunk of length zero ends the transfer.
      result.type = atomName(type);
      result.status = Outcome::kOk;
      return result;
    }
  }
}

bool X11SelectionReader::nextEvent(XEvent& event, Clock::time_point deadline) {
  for (;;) {
    // Xlib may already have read events into its own queue, where poll would not see them, so the
    // queue is checked before each wait. XPending also flushes buffered requests, such as the
    // deletion that asks for the next chunk.
    if (XPending(display_) > 0) {
      XNextEvent(display_, &event);
      return true;
    }
    // Rounded down, so less than a millisecond left counts as expired. After poll returns, for
    // whatever reason, the loop checks the queue and the clock again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
  }
}

bool X11SelectionReader::takeProperty(std::string& data, Atom& type, int& format) {
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* bytes = nullptr;
  // The length is counted in 4-byte units, and LONG_MAX / 4 asks for the whole value at once. The
  // server deletes the property only when nothing remains unread, which is why fetching and
  // acknowledging are one request.
  const int status = XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                        &format, &count, &after, &bytes);
  if (status != Success || type == None) {
    if (bytes) XFree(bytes);
    return false;
  }
  // Appends rather than replaces, so convert can collect chunks in one string and spot the empty
  // final one by its unchanged size.
  appendItems(data, bytes, count, format);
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
  // All three subscribed causes count alike: a new owner, a destroyed owner window and a closed
  // owner connection.
  if (event.type != fixesEventBase_ + XFixesSelectionNotify) return false;
  return reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == selection_;
}

}  // namespace mv::linux_platform
