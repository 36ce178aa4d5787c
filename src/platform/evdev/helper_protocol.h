#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/evdev/frame_router.h"

// The wire between the agent and murmurvane-input-helper, which owns the kernel's input devices:
// one agent at a time over a Unix stream socket. Each message is a 32-bit little-endian length
// (of what follows it), a type byte and the type's fields, little-endian, in the order below. A
// message longer than kMaxMessage, of an unknown type, or whose fields do not fill it exactly,
// ends the connection.
//
// The agent begins with kHello; the helper answers kWelcome, or kRefused with a line of text and
// closes. Nothing of the keyboards crosses but the keys the agent may take an interest in
// (allowedInterest: Esc), and only while that interest is set.
namespace mv::evdev::helper {

inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMaxMessage = 512;
inline constexpr size_t kMaxText = 400;
// Where the helper listens unless the agent's MURMURVANE_INPUT_SOCKET names another path.
inline constexpr char kDefaultSocket[] = "/run/murmurvane/input.sock";
inline constexpr char kSocketVariable[] = "MURMURVANE_INPUT_SOCKET";

enum class Type : uint8_t {
  // agent -> helper
  kHello = 1,        // number: the agent's version
  kOpenDevices,      // take the pointers; answered by kOpened (flag 0)
  kOpenTyping,       // make the typing keyboard; answered by kOpened (flag 1)
  kHeartbeat,        // the agent is alive; sent at least every 100 ms
  kVerdict,          // number: the kEvent's sequence number; flag: 1 swallows
  kLetPressThrough,  // the held middle press goes on, with all behind it
  kKeepPress,        // the held middle press and its release never go out
  kSetFiltering,     // flag: on
  kSetKeyInterest,   // codes: kernel key codes (allowedInterest only)
  kPostButton,       // code: a pointer button (BTN_LEFT..BTN_TASK); flag: down
  kTypeKey,          // code: a key of the typing keyboard (1..255); flag: down
  kPing,             // number: echoed by kPong once everything before it is done
  // helper -> agent
  kWelcome = 64,  // number: the helper's version
  kRefused,       // text: why, in one line; the helper closes next
  kOpened,        // flag: 0 devices, 1 typing; code: 1 done, 0 not; text: why not
  kEvent,         // number: sequence number, 0 when told only; event
  kMotions,       // count: the mice's motion frames so far
  kGivenUp,       // the helper stopped filtering: the agent did not answer in time, or a
                  // request failed. A held press went on as it came; key interest is empty.
  kPong,          // number: the kPing's
};

struct Message {
  explicit Message(Type kind = Type::kHeartbeat) : type(kind) {}

  Type type;
  uint32_t number = 0;
  uint8_t flag = 0;
  uint16_t code = 0;
  uint64_t count = 0;
  std::vector<uint16_t> codes;
  std::string text;
  // kEvent: what the filter is told. `asks` is whether its verdict counts; `location` is the
  // device's own motion since the held press when `sinceHeldPress`, else nothing (the agent
  // puts it where the pointer is).
  FilterEvent event;

  friend bool operator==(const Message&, const Message&) = default;
};

// The bytes of `message`, its length prefix first; text is cut to kMaxText.
std::vector<uint8_t> encode(const Message& message);

// Takes bytes as they come and gives whole messages, in order.
class Decoder {
 public:
  void feed(const uint8_t* data, size_t size) { buffer_.insert(buffer_.end(), data, data + size); }
  // The next whole message; nothing while more bytes are needed, or once `error` is set (a
  // length over kMaxMessage, an unknown type, fields that do not fit): the stream is unusable.
  std::optional<Message> next(std::string& error);

 private:
  std::vector<uint8_t> buffer_;
  bool broken_ = false;
};

// Whether the agent may take an interest in these keys: Esc, nothing else.
bool allowedInterest(const std::vector<uint16_t>& keys);
// Whether the agent may press or release `code` through the virtual pointer: its buttons.
bool allowedButton(uint16_t code);
// Whether the typing keyboard has `code`: the keys a layout puts characters on, the modifiers.
bool allowedTypingKey(uint16_t code);

}  // namespace mv::evdev::helper
