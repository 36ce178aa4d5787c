// Arbitrary bytes typed by the inserter in "type" mode. The key events it posts, read back at an
// event tap, carry runs of text that
//   - put together give back the input with every ill-formed sequence replaced by U+FFFD (one
//     per maximal subpart, worked out here independently of the text helpers);
//   - hold 16 user-perceived characters each, the last 1 to 16, and end where the whole text has
//     a character boundary (checked against firstGraphemes, which segments growing prefixes);
// and come as key down, key up pairs of key code 0, no flags, the program's marker, with one
// blocking pause of 6 ms after each run.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "clipboard/clipboard_history.h"
#include "fuzz_support.h"
#include "output/inserter.h"
#include "platform/sim/sim_platform.h"
#include "text/unicode.h"

namespace {

using namespace mv;
using fuzz::expect;

// The Unicode well-formed UTF-8 table: the range each byte after a lead may take.
struct Lead {
  int length;
  uint8_t secondLow, secondHigh;
};

Lead leadOf(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

std::u16string repaired(std::string_view s) {
  std::u16string out;
  auto append = [&](char32_t c) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      append(b);
      ++i;
      continue;
    }
    const Lead lead = leadOf(b);
    if (lead.length == 0) {
      append(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = b & (0xFF >> (lead.length + 1));
    size_t k = 1;
    for (; k < static_cast<size_t>(lead.length) && i + k < s.size(); ++k) {
      const auto t = static_cast<uint8_t>(s[i + k]);
      const uint8_t low = k == 1 ? lead.secondLow : 0x80, high = k == 1 ? lead.secondHigh : 0xBF;
      if (t < low || t > high) break;
      c = (c << 6) | (t & 0x3F);
    }
    if (k == static_cast<size_t>(lead.length)) {
      append(c);
    } else {
      append(0xFFFD);  // the maximal subpart: the lead and the continuation bytes that fit
    }
    i += k;
  }
  return out;
}

struct Seen {
  std::vector<Event> events;
};

Event* collect(EventKind, Event* event, void* userInfo) {
  static_cast<Seen*>(userInfo)->events.push_back(*event);
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::ostream nowhere(nullptr);
  sim::SimPlatform platform(nowhere);
  platform.defaultsStore.set("insertMode", std::string("type"));
  Seen seen;
  auto tap = platform.taps.createTap({EventKind::kKeyDown, EventKind::kKeyUp}, &collect, &seen);
  tap->addToMainRunLoop();
  auto history = ClipboardHistory::create(platform);
  Inserter inserter(platform, *history);

  inserter.insert(input);
  platform.poster.deliverPosted();

  const std::u16string whole = repaired(input);
  expect(seen.events.size() % 2 == 0, "a key down without its key up");
  std::u16string joined;
  std::vector<size_t> ends;  // UTF-16 offset after each run
  for (size_t i = 0; i < seen.events.size(); i += 2) {
    const Event& down = seen.events[i];
    const Event& up = seen.events[i + 1];
    expect(down.kind == EventKind::kKeyDown && up.kind == EventKind::kKeyUp, "not a key down, key up pair");
    expect(down.text == up.text, "the key up carries other text than its key down");
    expect(!down.key && !up.key && down.modifiers.empty() && up.modifiers.empty(), "a key or modifiers");
    expect(down.sourceTag == kSyntheticMarker && up.sourceTag == kSyntheticMarker, "an unmarked event");
    expect(!down.text.empty(), "an empty run");
    joined += down.text;
    ends.push_back(joined.size());
  }
  expect(joined == whole, "the runs do not give back the repaired input");
  expect(platform.queue.nowNanos() == static_cast<int64_t>(ends.size()) * 6000000, "not one 6 ms pause per run");

  const std::string text = text::toUtf8(whole);
  for (size_t r = 0; r < ends.size(); ++r) {
    const std::u16string_view run = std::u16string_view(joined).substr(r ? ends[r - 1] : 0, ends[r] - (r ? ends[r - 1] : 0));
    const size_t characters = text::graphemeCount(text::toUtf8(run));
    const bool last = r + 1 == ends.size();
    expect(last ? characters >= 1 && characters <= Inserter::kRunLength : characters == Inserter::kRunLength,
           "a run of " + std::to_string(characters) + " characters");
    // The run ends where the first 16 (r + 1) characters of the whole text end.
    const std::string prefix = text::firstGraphemes(text, Inserter::kRunLength * (r + 1));
    expect(prefix == text::toUtf8(std::u16string_view(joined).substr(0, ends[r])), "a run splits a character");
  }
  return 0;
}
