#pragma once

// Whether the desktop's D-Bus buses answer, asked before Qt touches them. Qt's session bus
// connection, its accessibility bridge and its tray icon wait on a bus without limit (or 25 s
// per call) from the main thread; a bus that accepts connections and never answers would hold
// the agent's start for good. The probe speaks just enough of the protocol itself (SASL
// EXTERNAL, Hello, one method call) over a non-blocking socket under one deadline, and the
// start runs without whatever did not answer.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mv::linux_platform {

enum class BusAnswer {
  kAnswered,  // authenticated, and answered Hello
  kSilent,    // connected, then nothing (or not enough) before the deadline
  kRefused,   // nothing listens there, or it closed the connection
  kUnprobed,  // no address, or only of kinds the probe does not speak (tcp:, autolaunch:...)
};

// A method call made once the bus is connected, with at most one string argument. It is sent
// with NO_AUTO_START: a service that is not running is not started for it.
struct BusCall {
  std::string destination, path, interface, member;
  std::optional<std::string> argument;
};

struct BusProbe {
  BusAnswer bus = BusAnswer::kUnprobed;
  // Whether the call, if any, was answered before the deadline: with a method return whose
  // first value, a string, is `reply`, or with an error that `error` names.
  bool callAnswered = false;
  std::string reply;
  std::string error;
  std::string address;  // the entry of the list that was probed
};

// Probes the first address in `address` (a D-Bus address list, entries separated by ';') that
// it can connect to: unix:path= and unix:abstract= are spoken, the others skipped.
BusProbe probeBus(std::string_view address, std::chrono::steady_clock::time_point deadline,
                  const std::optional<BusCall>& call = std::nullopt);

// An address that makes libdbus (and so Qt) fail at once, without any I/O: what a bus that did
// not answer is replaced with for the rest of this process and its children.
inline constexpr char kNoBusAddress[] = "disabled:";

using GetEnv = std::function<const char*(const char*)>;
using SetEnv = std::function<void(const char*, const char*)>;

// Probes the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus as libdbus finds
// it) and the accessibility bus (AT_SPI_BUS_ADDRESS, else the one org.a11y.Bus names on the
// session bus), each within `budget`. The address of each that did not answer is replaced
// with kNoBusAddress in the environment, said in one line: without the session bus the status
// item shows only in an XEmbed tray and screen readers do not see the agent; without the
// accessibility bus only the latter. Must run before anything in the process connects to
// either bus, and before other threads read the environment.
void prepareDesktopBuses(const GetEnv& getEnv, const SetEnv& setEnv, std::chrono::milliseconds budget);

}  // namespace mv::linux_platform
