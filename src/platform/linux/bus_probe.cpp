/*
 * Finds out at start whether the session and accessibility buses respond, and points the
 * environment away from one that stays silent. An address list is split into entries, an entry
 * becomes a non-blocking socket, and authentication, Hello and an optional method call go over it.
 * What arrives collects in one buffer per connection: authentication takes its line off the front,
 * then the message parser takes whole messages. Socket outcomes travel up as Io values, which
 * probeBus turns into a BusAnswer. The session bus is asked first because its reply can supply the
 * accessibility bus's address.
 */
#include "platform/linux/bus_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/stderr_lines.h"

namespace mv::linux_platform {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, so each return from the exchange in probeBus closes the connection.
// Copying is deleted because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Never negative, since poll takes a negative timeout as "wait without limit". Fractions are cut
// off: with 0.4 ms left the result is 0, and poll looks once without blocking.
int msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false when it passed first.
bool await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each round, so a wait interrupted by signals does not
    // start its full length again.
    const int ready = ::poll(&p, 1, msUntil(deadline));
    // Ready also covers an error or hang-up on the descriptor. The caller learns which from its
    // next send or recv.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One entry of an address list: "unix:path=/run/user/1000/bus" → transport "unix" and its
// keys, with the %XX escapes undone.
struct AddressEntry {
  std::string transport;
  std::vector<std::pair<std::string, std::string>> keys;
  // The entry as written, escapes included; probeBus reports it as the probed address.
  std::string text;

  // The first match wins when a key is repeated.
  std::optional<std::string> key(std::string_view name) const {
    for (const auto& [k, v] : keys) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// Turns "a%20b" into "a b": at the '%', "20" parses to 32, and i moves past both digits. A '%'
// with fewer than two characters after it, or one such as "%4z" where parsing stops early, is kept
// as it stands.
std::string unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      const std::string hex(value.substr(i + 1, 2));
      char* end = nullptr;
      const long byte = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

// "unix:path=/a;tcp:host=b,port=1" gives two entries, the second with the keys host and port.
// Entries without a colon, the empty ones between doubled semicolons among them, and pairs without
// '=' are dropped without failing the rest of the list.
std::vector<AddressEntry> parseAddresses(std::string_view list) {
  std::vector<AddressEntry> entries;
  while (!list.empty()) {
    const size_t end = std::min(list.find(';'), list.size());
    const std::string_view text = list.substr(0, end);
    // The clamp matters for the last entry, which has no ';' after it: end + 1 would be one past
    // the view.
    list.remove_prefix(std::min(end + 1, list.size()));
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    AddressEntry entry{std::string(text.substr(0, colon)), {}, std::string(text)};
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
      const size_t comma = std::min(rest.find(','), rest.size());
      const std::string_view pair = rest.substr(0, comma);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      // Values are unescaped after the splitting, so an escaped ',' or ';' stays part of its value
      // and does not separate anything.
      entry.keys.emplace_back(std::string(pair.substr(0, equals)), unescape(pair.substr(equals + 1)));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A non-blocking stream socket connected (or connecting) to a unix: entry; -1 when the entry
// is not one the probe speaks, or nothing listens there.
int connectTo(const AddressEntry& entry, Clock::time_point deadline, bool& spoken) {
  // Tells the two meanings of -1 apart: while it is false probeBus passes over the entry, and once
  // it is true a failure counts as a refusal.
  spoken = false;
  if (entry.transport != "unix") return -1;
  const auto path = entry.key("path");
  const auto abstract = entry.key("abstract");
  if (!path && !abstract) return -1;
  spoken = true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path ? *path : *abstract;
  const size_t offset = path ? 0 : 1;  // an abstract name follows a NUL
  // sun_path holds 108 bytes on Linux, so a path may have up to 107, leaving room for its NUL, and
  // an abstract name up to 106 after the leading one.
  if (name.size() + offset >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + offset, name.data(), name.size());
  // The length must be exact for an abstract name, where every byte counted belongs to the name: a
  // trailing NUL would name a different socket. A path's NUL is counted.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (path ? 1 : 0));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  // A listener whose backlog is full makes a connect wait: that is silence too.
  if ((errno == EAGAIN || errno == EINPROGRESS) && await(fd, POLLOUT, deadline)) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return fd;
  } else if (errno == EAGAIN || errno == EINPROGRESS) {
    return fd;  // still connecting at the deadline: the exchange below finds it silent
  }
  ::close(fd);
  return -1;
}

// kSilent means the deadline passed during a wait. kClosed covers the other failures: end of
// stream, a socket error, or a server that rejects the authentication.
enum class Io { kDone, kSilent, kClosed };

Io sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a bus that has closed its end would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take just part of the bytes; the next round continues with the remainder.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) {
      if (!await(fd, POLLOUT, deadline)) return Io::kSilent;
      continue;
    }
    return Io::kClosed;
  }
  return Io::kDone;
}

// Reads what has come into `buffer`, waiting for at least one byte until the deadline.
Io receive(int fd, std::string& buffer, Clock::time_point deadline) {
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      // One successful read is enough to return, and it may end in the middle of a line or
      // message. Callers therefore check the buffer and call again.
      buffer.append(chunk, static_cast<size_t>(n));
      return Io::kDone;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != ENOTCONN) return Io::kClosed;
    if (!await(fd, POLLIN, deadline)) return Io::kSilent;
  }
}

// The messages of the wire protocol, little-endian, as much of them as the probe needs.
class Writer {
 public:
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  // Padding is counted from the start of this writer's own bytes, so they must land on an 8-byte
  // boundary of the message for the alignment to hold there.
  void align(size_t n) {
    while (out_.size() % n) out_.push_back('\0');
  }
  void u32(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The length leaves out the closing NUL: "Hello" is written as 5, its five characters and one
  // zero byte.
  void string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  void signature(std::string_view s) {
    byte(static_cast<uint8_t>(s.size()));
    out_.append(s);
    out_.push_back('\0');
  }
  // Overwrites four bytes already written, without aligning or growing; `at` must be the offset of
  // an earlier u32.
  void setU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Message types as they stand in the second header byte. Others, such as signals, are parsed but
// passed over by probeBus.
constexpr uint8_t kMethodCall = 1, kMethodReturn = 2, kError = 3;
constexpr uint8_t kNoAutoStart = 0x2;
enum Field : uint8_t { kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5, kDestination = 6,
                       kSignature = 8 };

// Builds the body apart, because the header states its length before it comes. The serial is what
// a reply quotes, so it must differ between the calls on one connection.
std::string methodCall(uint32_t serial, const BusCall& call) {
  Writer body;
  if (call.argument) body.string(*call.argument);
  Writer m;
  m.byte('l');
  m.byte(kMethodCall);
  m.byte(kNoAutoStart);
  m.byte(1);
  m.u32(static_cast<uint32_t>(body.bytes().size()));
  m.u32(serial);
  const size_t fieldsLength = m.bytes().size();
  // A placeholder, filled in once the fields are written and their length is known.
  m.u32(0);
  const size_t fieldsStart = m.bytes().size();
  // Each field starts on a multiple of 8. The path "/org/a11y/bus" fills offsets 16 to 37 (code,
  // type signature, length, 13 characters, NUL), so the next field starts at 40.
  auto field = [&m](Field code, const char* type, std::string_view value) {
    m.align(8);
    m.byte(code);
    m.signature(type);
    if (*type == 'g') {
      m.signature(value);
    } else {
      m.string(value);
    }
  };
  field(kPath, "o", call.path);
  field(kDestination, "s", call.destination);
  field(kInterface, "s", call.interface);
  field(kMember, "s", call.member);
  if (call.argument) field(kSignature, "g", "s");
  // Measured before the padding that follows, since the stated length does not include it.
  m.setU32(fieldsLength, static_cast<uint32_t>(m.bytes().size() - fieldsStart));
  m.align(8);
  m.bytes() += body.bytes();
  return std::move(m.bytes());
}

// One message received: its type, the serial it replies to, the error's name, and the first
// value of its body when that is a string.
struct Message {
  uint8_t type = 0;
  uint32_t replySerial = 0;
  std::string errorName;
  std::string firstString;
};

// Reads values in either byte order, with alignment counted from the start of the view. A failure
// sticks: the position jumps to the end and later reads yield 0 or empty text, so a caller can
// read several values and check ok() once.
class Reader {
 public:
  Reader(std::string_view bytes, bool little) : bytes_(bytes), little_(little) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  void align(size_t n) { at_ = (at_ + n - 1) / n * n; }
  uint8_t byte() {
    if (at_ >= bytes_.size()) return fail();
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  uint32_t u32() {
    align(4);
    if (at_ + 4 > bytes_.size()) return fail();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<uint8_t>(bytes_[at_ + static_cast<size_t>(i)]);
      v |= little_ ? uint32_t{b} << (8 * i) : uint32_t{b} << (8 * (3 - i));
    }
    at_ += 4;
    return v;
  }
  std::string text(size_t length) {
    if (at_ + length + 1 > bytes_.size()) {
      fail();
      return {};
    }
    std::string s(bytes_.substr(at_, length));
    at_ += length + 1;
    return s;
  }
  std::string string() { return text(u32()); }
  std::string signature() { return text(byte()); }
  // Skips a header field's value of `type`; false for a type the header never holds.
  bool skip(char type) {
    switch (type) {
      case 'o':
      case 's':
        string();
        return ok_;
      case 'g':
        signature();
        return ok_;
      case 'u':
        u32();
        return ok_;
      default:
        return false;
    }
  }

 private:
  uint8_t fail() {
    ok_ = false;
    at_ = bytes_.size();
    return 0;
  }
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
  bool little_;
};

// Takes the first whole message off `buffer`: nothing while it is incomplete; false when the
// bytes are not a message (the exchange is over then).
bool takeMessage(std::string& buffer, std::optional<Message>& message) {
  message.reset();
  // The fixed part of the header takes 16 bytes; before that the lengths cannot be read.
  if (buffer.size() < 16) return true;
  const bool little = buffer[0] == 'l';
  if (!little && buffer[0] != 'B') return false;
  Reader head(buffer, little);
  head.byte();
  const uint8_t type = head.byte();
  head.byte();
  head.byte();
  const uint32_t bodyLength = head.u32();
  head.u32();
  const uint32_t fieldsLength = head.u32();
  // The protocol's own limits, 128 MiB for the body and 64 MiB for the fields. A larger claim ends
  // the exchange instead of waiting for bytes that may never come.
  if (bodyLength > (1u << 27) || fieldsLength > (1u << 26)) return false;
  // Rounds the header up to a multiple of 8, where the body begins: with 61 bytes of fields, 77
  // becomes 80.
  const size_t headerEnd = (16 + size_t{fieldsLength} + 7) / 8 * 8;
  const size_t total = headerEnd + bodyLength;
  if (buffer.size() < total) return true;
  Message m;
  m.type = type;
  std::string signature;
  // Starts at the message's first byte, not at the fields, to keep the alignment right, and stops
  // at their stated end, so that no value can run on into the body.
  Reader fields(std::string_view(buffer).substr(0, 16 + fieldsLength), little);
  for (int i = 0; i < 16; ++i) fields.byte();
  while (fields.ok() && fields.at() < 16 + fieldsLength) {
    fields.align(8);
    if (fields.at() >= 16 + fieldsLength) break;
    const uint8_t code = fields.byte();
    const std::string type = fields.signature();
    if (type.size() != 1) return false;
    if (code == kReplySerial && type == "u") {
      m.replySerial = fields.u32();
    } else if (code == kErrorName && type == "s") {
      m.errorName = fields.string();
    } else if (code == kSignature && type == "g") {
      signature = fields.signature();
    } else if (!fields.skip(type[0])) {
      return false;
    }
  }
  if (!fields.ok()) return false;
  // The body is read just when its signature begins with a string; otherwise firstString stays
  // empty.
  if (!signature.empty() && signature[0] == 's') {
    Reader body(std::string_view(buffer).substr(headerEnd, bodyLength), little);
    m.firstString = body.string();
  }
  // Later messages may already be in the buffer, so only this one is removed.
  buffer.erase(0, total);
  message = std::move(m);
  return true;
}

// SASL EXTERNAL with the process's uid: the server's "OK" line, or why not.
Io authenticate(int fd, std::string& buffer, Clock::time_point deadline) {
  const std::string uid = std::to_string(::getuid());
  std::string hex;
  for (char c : uid) {
    static const char kDigits[] = "0123456789abcdef";
    hex.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kDigits[static_cast<uint8_t>(c) & 0xf]);
  }
  // The uid goes as the hex of its decimal digits: 1000 becomes "31303030". The protocol wants a
  // zero byte first, and it is added as a string of its own because a literal beginning with NUL
  // would convert to an empty string.
  const std::string greeting = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
  if (Io io = sendAll(fd, greeting, deadline); io != Io::kDone) return io;
  while (buffer.find("\r\n") == std::string::npos) {
    if (Io io = receive(fd, buffer, deadline); io != Io::kDone) return io;
  }
  const size_t end = buffer.find("\r\n");
  const bool accepted = buffer.compare(0, 3, "OK ") == 0;
  // Bytes after the line stay for takeMessage.
  buffer.erase(0, end + 2);
  return accepted ? Io::kDone : Io::kClosed;
}

}  // namespace

BusProbe probeBus(std::string_view address, Clock::time_point deadline, const std::optional<BusCall>& call) {
  BusProbe result;
  for (const AddressEntry& entry : parseAddresses(address)) {
    bool spoken = false;
    const int fd = connectTo(entry, deadline, spoken);
    if (!spoken) continue;
    result.address = entry.text;
    if (fd < 0) {
      // A refusal moves on to the next entry, and stands as the result when no later one can be
      // connected to.
      result.bus = BusAnswer::kRefused;
      continue;
    }
    Socket socket(fd);
    std::string buffer;
    if (Io io = authenticate(fd, buffer, deadline); io != Io::kDone) {
      // A server that refuses EXTERNAL is no silent one: libdbus goes on with another way in.
      result.bus = io == Io::kSilent ? BusAnswer::kSilent : BusAnswer::kRefused;
      return result;
    }
    std::string out = "BEGIN\r\n";
    out += methodCall(1, BusCall{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}});
    // Sent along with Hello, without waiting for its answer; serials 1 and 2 tell the replies
    // apart.
    if (call) out += methodCall(2, *call);
    if (Io io = sendAll(fd, out, deadline); io != Io::kDone) {
      result.bus = io == Io::kSilent ? BusAnswer::kSilent : BusAnswer::kRefused;
      return result;
    }
    // Assumed until Hello is answered, so running out of time needs no further step.
    result.bus = BusAnswer::kSilent;
    for (;;) {
      std::optional<Message> message;
      if (!takeMessage(buffer, message)) return result;
      if (message) {
        if (message->type != kMethodReturn && message->type != kError) continue;
        if (message->replySerial == 1) {
          result.bus = message->type == kMethodReturn ? BusAnswer::kAnswered : BusAnswer::kRefused;
          if (!call || result.bus != BusAnswer::kAnswered) return result;
        } else if (message->replySerial == 2 && call) {
          result.callAnswered = true;
          result.reply = message->type == kMethodReturn ? message->firstString : "";
          result.error = message->errorName;
          if (result.bus == BusAnswer::kAnswered) return result;
        }
        continue;
      }
      if (Io io = receive(fd, buffer, deadline); io != Io::kDone) {
        // A connection closed after Hello was answered still counts as an answering bus, with
        // callAnswered left false.
        if (io == Io::kClosed && result.bus == BusAnswer::kSilent) result.bus = BusAnswer::kRefused;
        return result;
      }
    }
  }
  return result;
}

namespace {

// Rounds to tenths and drops a zero tenth: 1500 ms gives "1.5 s", 2000 ms gives "2 s".
std::string seconds(std::chrono::milliseconds budget) {
  const long long tenths = (budget.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// libdbus's session bus without DBUS_SESSION_BUS_ADDRESS: the socket "bus" in the user's
// runtime directory, when it is a socket of the user's.
std::string runtimeBus(const GetEnv& getEnv) {
  const char* runtime = getEnv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  const std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) return {};
  return "unix:path=" + path;
}

}  // namespace

void prepareDesktopBuses(const GetEnv& getEnv, const SetEnv& setEnv, std::chrono::milliseconds budget) {
  const char* set = getEnv("DBUS_SESSION_BUS_ADDRESS");
  const std::string session = set && *set ? std::string(set) : runtimeBus(getEnv);
  const char* a11ySet = getEnv("AT_SPI_BUS_ADDRESS");
  std::string a11y = a11ySet ? a11ySet : "";
  if (!session.empty() && session != kNoBusAddress) {
    std::optional<BusCall> getAddress;
    // Asked just when the environment does not already give the accessibility bus's address.
    if (a11y.empty()) getAddress = BusCall{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", {}};
    const BusProbe probe = probeBus(session, Clock::now() + budget, getAddress);
    if (probe.bus == BusAnswer::kSilent) {
      setEnv("DBUS_SESSION_BUS_ADDRESS", kNoBusAddress);
      say("session bus: " + probe.address + " did not answer within " + seconds(budget) +
          "; running without it: the status item shows only in an XEmbed tray, and screen readers do not see "
          "the agent");
      return;
    }
    if (probe.bus == BusAnswer::kAnswered && getAddress) {
      if (!probe.callAnswered) {
        setEnv("AT_SPI_BUS_ADDRESS", kNoBusAddress);
        say("accessibility: org.a11y.Bus on the session bus did not answer within " + seconds(budget) +
            "; running without the accessibility bus: screen readers do not see the agent");
        return;
      }
      a11y = probe.reply;  // empty when the accessibility service does not run
    }
  }
  // No address here means there is nothing to wait for, and the environment stays as it is.
  if (a11y.empty() || a11y == kNoBusAddress) return;
  // A new deadline: time spent on the session bus is not taken from this probe.
  const BusProbe probe = probeBus(a11y, Clock::now() + budget);
  if (probe.bus == BusAnswer::kSilent) {
    setEnv("AT_SPI_BUS_ADDRESS", kNoBusAddress);
    say("accessibility bus: " + probe.address + " did not answer within " + seconds(budget) +
        "; running without it: screen readers do not see the agent");
  }
}

}  // namespace mv::linux_platform
