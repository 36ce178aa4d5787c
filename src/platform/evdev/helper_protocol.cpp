/*
 * Turns Message values into length-prefixed bytes and back, and says which key and button codes
 * the agent may name. encode() chooses the fields by message type and writes them through Writer;
 * Decoder::next() reads the same fields in the same order through Reader, so the two switches must
 * change together. Incoming bytes collect in the decoder's buffer, and a message leaves it only
 * once it has been parsed in full. The first malformed message marks the decoder broken, after
 * which it yields nothing. The code checks at the end are separate from decoding: a caller has to
 * apply them itself.
 */
#include "platform/evdev/helper_protocol.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstring>

namespace mv::evdev::helper {

namespace {

class Writer {
 public:
  Writer() {
    bytes_.reserve(64);
    for (int i = 0; i < 4; ++i) bytes_.push_back(0);  // the length, filled in by finish()
  }
  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) { put(value, 2); }
  void u32(uint32_t value) { put(value, 4); }
  void i32(int32_t value) { put(static_cast<uint32_t>(value), 4); }
  void u64(uint64_t value) { put(value, 8); }
  // The size goes out in 16 bits, which hold kMaxText (400) easily. A longer string is cut by
  // bytes, so a multi-byte character at the cut can be split.
  void text(const std::string& value) {
    const size_t size = std::min(value.size(), kMaxText);
    u16(static_cast<uint16_t>(size));
    for (size_t i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(value[i]));
  }
  std::vector<uint8_t> finish() {
    // The prefix does not count itself: a kPing is one type byte and four of number, so bytes_
    // holds 9 and the prefix says 5.
    const uint32_t size = static_cast<uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    // The buffer is moved out, so one Writer makes one message.
    return std::move(bytes_);
  }

 private:
  // Low byte first, whatever the host's byte order: put(0x0110, 2) appends 0x10, then 0x01.
  void put(uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

// Reads fields off one message's bytes; any read past its end leaves it failed.
class Reader {
 public:
  // Keeps the pointer and copies nothing, so the bytes must stay where they are while the Reader
  // is in use.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return static_cast<uint8_t>(get(1)); }
  uint16_t u16() { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() { return get(8); }
  std::string text() {
    const size_t size = u16();
    // failed_ is tested first because a length that could not be read comes back as 0 and would
    // pass for an empty text. at_ never goes past size_, so the subtraction cannot wrap.
    if (failed_ || size > kMaxText || size_ - at_ < size) {
      failed_ = true;
      return {};
    }
    std::string value(reinterpret_cast<const char*>(data_ + at_), size);
    at_ += size;
    return value;
  }
  // Every byte read, none missing.
  bool whole() const { return !failed_ && at_ == size_; }

 private:
  // All or nothing: a read that would pass the end takes no byte and gives 0, and so does each
  // read after it. A caller can therefore read a whole message unchecked and ask whole() once at
  // the end.
  uint64_t get(size_t size) {
    if (failed_ || size_ - at_ < size) {
      failed_ = true;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(data_[at_ + i]) << (8 * i);
    at_ += size;
    return value;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool failed_ = false;
};

// Bits of a kEvent's flags byte; an event with both set carries 3.
constexpr uint8_t kAsks = 1;
constexpr uint8_t kSinceHeldPress = 2;

}  // namespace

// A field that its type does not list is left out without a word, and comes back from the decoder
// with its default value.
std::vector<uint8_t> encode(const Message& m) {
  Writer w;
  w.u8(static_cast<uint8_t>(m.type));
  switch (m.type) {
    case Type::kHello:
    case Type::kWelcome:
    case Type::kPing:
    case Type::kPong: w.u32(m.number); break;
    case Type::kVerdict:
      w.u32(m.number);
      w.u8(m.flag);
      break;
    case Type::kSetFiltering: w.u8(m.flag); break;
    case Type::kSetKeyInterest:
      // The count and the loop below share the limit of 16: given 20 codes, the count says 16 and
      // 16 follow. If they differed, the decoder would refuse the message.
      w.u8(static_cast<uint8_t>(std::min<size_t>(m.codes.size(), 16)));
      for (size_t i = 0; i < m.codes.size() && i < 16; ++i) w.u16(m.codes[i]);
      break;
    case Type::kPostButton:
    case Type::kTypeKey:
      w.u16(m.code);
      w.u8(m.flag);
      break;
    case Type::kRefused: w.text(m.text); break;
    case Type::kOpened:
      w.u8(m.flag);
      w.u16(m.code);
      w.text(m.text);
      break;
    case Type::kEvent:
      w.u32(m.number);
      w.u8(static_cast<uint8_t>(m.event.kind));
      w.u8(static_cast<uint8_t>(m.event.button));
      w.u16(m.event.key);
      w.i32(static_cast<int32_t>(m.event.location.x));
      w.i32(static_cast<int32_t>(m.event.location.y));
      w.u8(static_cast<uint8_t>((m.event.asks ? kAsks : 0) | (m.event.sinceHeldPress ? kSinceHeldPress : 0)));
      break;
    case Type::kMotions: w.u64(m.count); break;
    case Type::kOpenDevices:
    case Type::kOpenTyping:
    case Type::kHeartbeat:
    case Type::kLetPressThrough:
    case Type::kKeepPress:
    case Type::kGivenUp: break;
  }
  return w.finish();
}

// Gives at most one message a call, so callers loop until nothing comes. `error` is written only
// by the call that finds the fault; later calls return nothing and leave it as it is.
std::optional<Message> Decoder::next(std::string& error) {
  if (broken_ || buffer_.size() < 4) return std::nullopt;
  const uint32_t size = static_cast<uint32_t>(buffer_[0]) | static_cast<uint32_t>(buffer_[1]) << 8 |
                        static_cast<uint32_t>(buffer_[2]) << 16 | static_cast<uint32_t>(buffer_[3]) << 24;
  // Judged from the prefix alone, before the body has come, so the buffer need not grow to
  // whatever size was announced. Zero is refused because even the shortest message has its type
  // byte.
  if (size == 0 || size > kMaxMessage) {
    broken_ = true;
    error = "a message of " + std::to_string(size) + " bytes";
    return std::nullopt;
  }
  if (buffer_.size() < 4 + size) return std::nullopt;
  Reader r(buffer_.data() + 4, size);
  Message m;
  const uint8_t type = r.u8();
  // Type has a fixed underlying type, so any byte may be cast to it; a value without a case ends
  // in the default below.
  m.type = static_cast<Type>(type);
  bool known = true;
  switch (m.type) {
    case Type::kHello:
    case Type::kWelcome:
    case Type::kPing:
    case Type::kPong: m.number = r.u32(); break;
    case Type::kVerdict:
      m.number = r.u32();
      m.flag = r.u8();
      break;
    case Type::kSetFiltering: m.flag = r.u8(); break;
    case Type::kSetKeyInterest: {
      const uint8_t count = r.u8();
      // A count larger than the bytes behind it makes the reads fail and give zeros. Those codes
      // are thrown away with the message, and the loop ends after 255 turns at most.
      for (uint8_t i = 0; i < count; ++i) m.codes.push_back(r.u16());
      break;
    }
    case Type::kPostButton:
    case Type::kTypeKey:
      m.code = r.u16();
      m.flag = r.u8();
      break;
    case Type::kRefused: m.text = r.text(); break;
    case Type::kOpened:
      m.flag = r.u8();
      m.code = r.u16();
      m.text = r.text();
      break;
    case Type::kEvent: {
      m.number = r.u32();
      const uint8_t kind = r.u8();
      const uint8_t button = r.u8();
      m.event.key = r.u16();
      m.event.location.x = r.i32();
      m.event.location.y = r.i32();
      const uint8_t flags = r.u8();
      m.event.asks = flags & kAsks;
      m.event.sinceHeldPress = flags & kSinceHeldPress;
      // The casts below check nothing, so the ranges are tested on the raw bytes. A flag bit that
      // has no meaning here makes the message unknown as well.
      known = kind <= FilterEvent::kKeyDown && button <= static_cast<uint8_t>(Button::kForward) + 16 &&
              (flags & ~(kAsks | kSinceHeldPress)) == 0;
      m.event.kind = static_cast<FilterEvent::Kind>(kind);
      m.event.button = static_cast<Button>(button);
      break;
    }
    case Type::kMotions: m.count = r.u64(); break;
    case Type::kOpenDevices:
    case Type::kOpenTyping:
    case Type::kHeartbeat:
    case Type::kLetPressThrough:
    case Type::kKeepPress:
    case Type::kGivenUp: break;
    default: known = false;
  }
  // Too few bytes and too many are both refused: a kPing of size 6 reads five bytes and leaves one
  // over.
  if (!known || !r.whole()) {
    broken_ = true;
    error = known ? "a message of type " + std::to_string(type) + " whose fields do not fit its " +
                        std::to_string(size) + " bytes"
                  : "a message of unknown type or fields (" + std::to_string(type) + ")";
    return std::nullopt;
  }
  // Erased only now because the Reader points into buffer_. Bytes of the next message, if some
  // have come, move to the front.
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + size);
  return m;
}

// An empty list passes, which is how the agent withdraws its interest.
bool allowedInterest(const std::vector<uint16_t>& keys) {
  return std::all_of(keys.begin(), keys.end(), [](uint16_t key) { return key == KEY_ESC; });
}

// Both ends are included: the eight codes 0x110 to 0x117.
bool allowedButton(uint16_t code) { return code >= BTN_LEFT && code <= BTN_TASK; }

// KEY_ESC is 1, so the reserved code 0 is out; 256 is where the button codes begin.
bool allowedTypingKey(uint16_t code) { return code >= KEY_ESC && code < 256; }

}  // namespace mv::evdev::helper
