// Posts input through the Linux platform's event poster, as the program does: the test
// driver's way of reaching the poster from outside.
//
//   x11_post_tool COMMAND...
//     key KEY MODS       one key stroke: KEY the number of an mv::Key, MODS shift, ctrl, alt,
//                        super and command joined by '+', or 'none'
//     text UTF8          types the text as the inserter does: runs of 16 user-perceived
//                        characters, one key event pair each, 6 ms apart
//     text-file PATH     the same with the text of a file
//     click X Y          a left click at X Y (event coordinates)
//     middle X Y         a middle click at X Y
//     until PATH         waits until PATH exists (at most 120 s): a keyboard the poster made
//                        in the kernel types nothing before the compositor has opened it
//
// Prints "done" when everything is posted.
#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "input/event_services.h"
#include "platform/linux/linux_platform.h"

namespace {

constexpr int kRunLength = 16;
constexpr double kPauseSeconds = 0.006;

void typeText(mv::Platform& platform, const std::string& utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return;
  clusters->setText(text);
  int32_t start = clusters->first();
  while (start != icu::BreakIterator::DONE && start < text.length()) {
    int32_t end = start;
    for (int i = 0; i < kRunLength; ++i) {
      const int32_t next = clusters->next();
      if (next == icu::BreakIterator::DONE) break;
      end = next;
    }
    if (end == start) break;
    std::u16string run(reinterpret_cast<const char16_t*>(text.getBuffer() + start), static_cast<size_t>(end - start));
    mv::postKeyStroke(platform.eventPoster(), nullptr, std::nullopt, {}, run);
    platform.clock().sleep(kPauseSeconds);
    start = end;
  }
}

// "shift+command" and the like; null for a word that names no modifier.
std::optional<mv::Modifiers> parseModifiers(const std::string& text) {
  static const std::pair<const char*, mv::Modifier> kNames[] = {
      {"shift", mv::Modifier::kShift}, {"ctrl", mv::Modifier::kCtrl},       {"alt", mv::Modifier::kAlt},
      {"super", mv::Modifier::kSuper}, {"command", mv::Modifier::kCommand},
  };
  mv::Modifiers modifiers;
  if (text == "none") return modifiers;
  std::stringstream words(text);
  for (std::string word; std::getline(words, word, '+');) {
    auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& entry) { return word == entry.first; });
    if (it == std::end(kNames)) return std::nullopt;
    modifiers |= it->second;
  }
  return modifiers;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto platform = mv::linux_platform::LinuxPlatform::create(argc, argv, error);
  if (!platform) {
    std::fprintf(stderr, "x11_post_tool: %s\n", error.c_str());
    return 1;
  }
  auto& poster = platform->eventPoster();
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "x11_post_tool: %s needs more arguments\n", command.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (command == "key") {
      const unsigned long number = std::stoul(arg());
      const std::string names = arg();
      const auto modifiers = parseModifiers(names);
      if (number > static_cast<unsigned long>(mv::Key::kDown) || !modifiers) {
        std::fprintf(stderr, "x11_post_tool: no such key or modifiers: %lu %s\n", number, names.c_str());
        return 2;
      }
      mv::postKeyStroke(poster, nullptr, static_cast<mv::Key>(number), *modifiers);
    } else if (command == "text") {
      typeText(*platform, arg());
    } else if (command == "text-file") {
      std::ifstream in(arg(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      typeText(*platform, content.str());
    } else if (command == "click" || command == "middle") {
      const mv::Point at{std::stod(arg()), std::stod(arg())};
      const bool left = command == "click";
      const auto button = left ? mv::Button::kLeft : mv::Button::kMiddle;
      mv::postMouseEvent(poster, mv::EventKind::kButtonDown, at, button);
      mv::postMouseEvent(poster, mv::EventKind::kButtonUp, at, button);
    } else if (command == "until") {
      const std::string path = arg();
      int tries = 0;
      while (access(path.c_str(), F_OK) != 0 && ++tries < 2400) platform->clock().sleep(0.05);
      if (tries == 2400) {
        std::fprintf(stderr, "x11_post_tool: %s did not appear\n", path.c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "x11_post_tool: unknown command %s\n", command.c_str());
      return 2;
    }
  }
  std::puts("done");
  return 0;
}
