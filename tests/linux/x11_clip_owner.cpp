// Another program's copy on CLIPBOARD, as a password manager makes one when asked: the text
// under UTF8_STRING, text/plain;charset=utf-8, STRING and TEXT and, with --concealed, the
// x-kde-passwordManagerHint target ("secret") beside it. xclip offers one target at a time,
// which cannot say both. With the hostile modes it is the owner no reader can trust.
//
//   x11_clip_owner [--concealed] [--bogus-target] [MODE] TEXT
//
// Prints "ready" once it owns the selection; exits when another client takes it over (except
// --churn, which takes it back). MODE is one of:
//   --vanish-at-targets, --vanish-at-data  exits, unanswering, on the first request for the
//                   target list or for the text: an owner that goes away mid-transfer
//   --hang-at-data  lists its targets but never answers a request for data, and stays
//   --never-answer  takes every request and answers none, not even the target list
//   --slow-incr     sends the text incrementally (INCR), 16 bytes every 1.2 s, without end:
//                   TEXT over and over
//   --huge BYTES    sends BYTES of text (TEXT over and over) incrementally, as fast as the
//                   reader takes it, in chunks of 256 KiB
//   --understate    with --huge: announces 1 byte at the start of the transfer instead of BYTES
//                   (the protocol asks only for a lower bound)
//   --churn MS      takes the selection again every MS milliseconds, each time with new text:
//                   "TEXT 1", "TEXT 2"...
// --bogus-target lists an atom that does not exist among its targets, as a broken owner may.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSlowChunk = 16;
constexpr std::chrono::milliseconds kSlowPause{1200};
constexpr size_t kFastChunk = 256 << 10;

// One incremental transfer to one requestor's property: the next chunk goes once the requestor
// has deleted the last one (and, when slow, once the pause is over).
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  unsigned long long sent = 0;
  unsigned long long total = 0;  // 0: without end
  bool deleted = false;          // the requestor took the last chunk
  bool finished = false;         // the zero-length chunk went
  Clock::time_point next;
};

struct Options {
  bool concealed = false;
  bool bogusTarget = false;
  bool vanishAtTargets = false;
  bool vanishAtData = false;
  bool hangAtData = false;
  bool neverAnswer = false;
  bool slowIncr = false;
  unsigned long long huge = 0;
  bool understate = false;
  long churnMs = 0;
  std::string text;
};

bool parse(int argc, char** argv, Options& o) {
  bool haveText = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--concealed") {
      o.concealed = true;
    } else if (a == "--vanish-at-targets") {
      o.vanishAtTargets = true;
    } else if (a == "--vanish-at-data") {
      o.vanishAtData = true;
    } else if (a == "--bogus-target") {
      o.bogusTarget = true;
    } else if (a == "--hang-at-data") {
      o.hangAtData = true;
    } else if (a == "--never-answer") {
      o.neverAnswer = true;
    } else if (a == "--slow-incr") {
      o.slowIncr = true;
    } else if (a == "--understate") {
      o.understate = true;
    } else if (a == "--huge" && i + 1 < argc) {
      o.huge = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--churn" && i + 1 < argc) {
      o.churnMs = std::strtol(argv[++i], nullptr, 10);
    } else if (!haveText) {
      o.text = a;
      haveText = true;
    } else {
      return false;
    }
  }
  return haveText && !o.text.empty();
}

// `length` bytes of `text` repeated, starting at offset `from` of the endless repetition.
std::string repeated(const std::string& text, unsigned long long from, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) out += text[(from + i) % text.size()];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: x11_clip_owner [--concealed] [--bogus-target] [--vanish-at-targets | --vanish-at-data | "
                 "--hang-at-data | --never-answer | --slow-incr | --huge BYTES [--understate] | --churn MS] TEXT\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_clip_owner: no display\n");
    return 1;
  }
  // A requestor that gives up destroys its window under a transfer: the chunks after that fail,
  // which is no reason to stop serving the others.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  const Atom clipboard = atom("CLIPBOARD");
  const Atom targets = atom("TARGETS");
  const Atom hint = atom("x-kde-passwordManagerHint");
  const Atom textAtom = atom("TEXT");
  const Atom incr = atom("INCR");
  const Atom timestampProperty = atom("X11_CLIP_OWNER_TIME");
  const std::vector<Atom> textTargets{atom("UTF8_STRING"), atom("text/plain;charset=utf-8"), XA_STRING, textAtom};

  std::vector<Atom> offered{targets};
  offered.insert(offered.end(), textTargets.begin(), textTargets.end());
  if (o.concealed) offered.push_back(hint);
  if (o.bogusTarget) offered.insert(offered.begin() + 1, static_cast<Atom>(0x1FFFFFFF));

  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  // A server time for each taking of the selection: a zero-length append makes the server send
  // one in a PropertyNotify.
  auto serverTime = [&] {
    XChangeProperty(display, window, timestampProperty, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display, window, PropertyChangeMask, &event);
    return event.xproperty.time;
  };
  std::string text = o.text;
  long churns = 0;
  XSetSelectionOwner(display, clipboard, window, serverTime());
  if (XGetSelectionOwner(display, clipboard) != window) {
    std::fprintf(stderr, "x11_clip_owner: could not take CLIPBOARD\n");
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);

  std::list<Transfer> transfers;
  auto nextChurn = Clock::now() + std::chrono::milliseconds(o.churnMs);
  auto sendChunk = [&](Transfer& t) {
    const size_t chunk = o.slowIncr ? kSlowChunk : kFastChunk;
    size_t length = t.total == 0 ? chunk : static_cast<size_t>(std::min<unsigned long long>(chunk, t.total - t.sent));
    const std::string data = repeated(text, t.sent, length);
    XChangeProperty(display, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    t.sent += length;
    t.deleted = false;
    if (length == 0) t.finished = true;
    t.next = Clock::now() + (o.slowIncr ? kSlowPause : std::chrono::milliseconds(0));
  };

  for (;;) {
    // The soonest thing to do without an event: a slow chunk or the next churn.
    int timeout = -1;
    const auto now = Clock::now();
    auto waitUntil = [&](Clock::time_point at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
      const int t = static_cast<int>(std::max<long long>(0, ms));
      timeout = timeout < 0 ? t : std::min(timeout, t);
    };
    if (o.churnMs > 0) waitUntil(nextChurn);
    for (const Transfer& t : transfers) {
      if (t.deleted && !t.finished) waitUntil(t.next);
    }
    if (XPending(display) == 0) {
      XFlush(display);
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, timeout);
    }
    if (o.churnMs > 0 && Clock::now() >= nextChurn) {
      text = o.text + " " + std::to_string(++churns);
      XSetSelectionOwner(display, clipboard, window, serverTime());
      nextChurn = Clock::now() + std::chrono::milliseconds(o.churnMs);
    }
    for (Transfer& t : transfers) {
      if (t.deleted && !t.finished && Clock::now() >= t.next) sendChunk(t);
    }
    transfers.remove_if([](const Transfer& t) { return t.finished; });
    XFlush(display);

    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionClear) {
        if (o.churnMs > 0) continue;  // taken back at the next churn
        return 0;
      }
      if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
        for (Transfer& t : transfers) {
          if (t.requestor == event.xproperty.window && t.property == event.xproperty.atom) {
            t.deleted = true;
            if (Clock::now() >= t.next) sendChunk(t);
          }
        }
        continue;
      }
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent& request = event.xselectionrequest;
      if ((o.vanishAtTargets && request.target == targets) || (o.vanishAtData && request.target != targets)) {
        std::puts("vanished");
        std::fflush(stdout);
        _exit(0);  // no reply, no goodbye: the connection just closes
      }
      if (o.neverAnswer) continue;
      if (o.hangAtData && request.target != targets) continue;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      reply.time = request.time;
      // Old clients name no property: the target stands for it.
      reply.property = request.property != None ? request.property : request.target;
      const bool isText = std::find(textTargets.begin(), textTargets.end(), request.target) != textTargets.end();
      if (request.target == targets) {
        XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      } else if (isText && (o.slowIncr || o.huge > 0)) {
        // The size goes first; each chunk follows the requestor's deletion of the one before.
        Transfer t{request.requestor, reply.property, request.target == textAtom ? XA_STRING : request.target, 0, 0,
                   false, false, Clock::now()};
        t.total = o.huge;
        const long announced = o.slowIncr || o.understate ? 1 : static_cast<long>(std::min<unsigned long long>(o.huge, 0xFFFFFFFFull));
        XSelectInput(display, request.requestor, PropertyChangeMask);
        XChangeProperty(display, request.requestor, reply.property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&announced), 1);
        transfers.push_back(t);
      } else if (isText) {
        const Atom type = request.target == textAtom ? XA_STRING : request.target;
        XChangeProperty(display, request.requestor, reply.property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      } else if (o.concealed && request.target == hint) {
        const char secret[] = "secret";
        XChangeProperty(display, request.requestor, reply.property, hint, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(secret), static_cast<int>(sizeof secret - 1));
      } else {
        reply.property = None;  // refused
      }
      XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(display);
    }
  }
}
