// Posts input through the Linux platform's event poster, as the program does: the test
// driver's way of reaching the poster from outside.
//
//   x11_post_tool COMMAND...
//     key CODE FLAGS     one key stroke: macOS key code and modifier flags (0x100000 = Command)
//     text UTF8          types the text as the inserter does: runs of 16 user-perceived
//                        characters, one key event pair each, 6 ms apart
//     text-file PATH     the same with the text of a file
//     click X Y          a left click at X Y (event coordinates)
//     middle X Y         a middle click at X Y
//
// Prints "done" when everything is posted.
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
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
    mv::postKeyStroke(platform.eventPoster(), nullptr, 0, 0, run);
    platform.clock().sleep(kPauseSeconds);
    start = end;
  }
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
      const auto code = static_cast<uint16_t>(std::stoul(arg(), nullptr, 0));
      const uint64_t flags = std::stoull(arg(), nullptr, 0);
      mv::postKeyStroke(poster, nullptr, code, flags);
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
      const auto button = left ? mv::MouseButton::kLeft : mv::MouseButton::kCenter;
      mv::postMouseEvent(poster, left ? mv::event_type::kLeftMouseDown : mv::event_type::kOtherMouseDown, at, button);
      mv::postMouseEvent(poster, left ? mv::event_type::kLeftMouseUp : mv::event_type::kOtherMouseUp, at, button);
    } else {
      std::fprintf(stderr, "x11_post_tool: unknown command %s\n", command.c_str());
      return 2;
    }
  }
  std::puts("done");
  return 0;
}
