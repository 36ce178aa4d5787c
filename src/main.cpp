// The desktop agent for Linux (X11, and Wayland through XWayland and the kernel's input): the core's Controller on the Linux platform.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_delegate.h"
#include "platform/linux/core_dumps.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/stderr_lines.h"
#include "platform/x11/x11_supervisor.h"

namespace {

constexpr char kUsage[] =
    "Usage: murmurvane [--help] [--version] [--verbose] [--print-ready] [--allow-core-dumps]\n"
    "\n"
    "Turns the middle mouse button into push-to-talk dictation and a mouse-driven keyboard.\n"
    "Hold the middle button to dictate, release it to insert the text; Esc cancels. A short\n"
    "press is an ordinary middle click. Middle button + left click toggles the key palette.\n"
    "\n"
    "Runs on an X display (DISPLAY; XWayland on a Wayland desktop), one agent per session.\n"
    "Input comes through the X server, or on Wayland (or with inputBackend=kernel) from the\n"
    "kernel's pointer devices, through the input helper murmurvane-input-helper. Settings\n"
    "live in $XDG_CONFIG_HOME/murmurvane/murmurvane.ini.\n"
    "\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "  --verbose      also show on standard error what the libraries underneath report (the\n"
    "                 speech recognizer, the audio library, Qt, the X server's errors), each\n"
    "                 line marked with the library's name\n"
    "  --print-ready  print \"ready\" on standard output once the input grabs are in place\n"
    "  --allow-core-dumps\n"
    "                 for debugging: let the agent dump core and be traced as any program. Without\n"
    "                 it the agent is not dumpable and keeps its memory out of core dumps, so that\n"
    "                 dictated text and clips do not end up in a core file\n";

}  // namespace

int main(int argc, char** argv) {
  using mv::linux_platform::say;
  bool printReady = false;
  bool allowCoreDumps = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::printf("murmurvane %s\n", MURMURVANE_VERSION);
      return 0;
    }
    if (!std::strcmp(argv[i], "--print-ready")) {
      printReady = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--allow-core-dumps")) {
      allowCoreDumps = true;
      continue;
    }
    if (!std::strcmp(argv[i], "--verbose")) {
      mv::linux_platform::setVerbose(true);
      continue;
    }
    say(std::string("unknown option ") + argv[i] + "; exiting (murmurvane --help lists the options)");
    return 2;
  }

  mv::linux_platform::keepPrivateMemoryOutOfDumps(allowCoreDumps);
  mv::linux_platform::superviseThisAgent(argv);  // before any thread or connection exists

  std::string error;
  using mv::linux_platform::LinuxPlatform;
  auto platform = LinuxPlatform::create(argc, argv, error, LinuxPlatform::Instance::kOnePerSession);
  if (!platform) {
    say(error + "; exiting");
    return 1;
  }

  auto delegate = std::make_unique<mv::AppDelegate>(*platform);
  // Launching has finished once the event loop runs.
  platform->mainQueue().post([&delegate, printReady] {
    delegate->applicationDidFinishLaunching();
    if (printReady) {
      std::puts("ready");
      std::fflush(stdout);
    }
  });
  const int status = platform->run();
  // The controller and its tap go first: their grabs are released while the connection lives.
  delegate.reset();
  platform.reset();
  return status;
}
