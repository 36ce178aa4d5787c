#pragma once

// SHA-256 (FIPS 180-4), for checking downloaded files against the digest the hub names them by.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mv::hub::hub_internal {

class Sha256 {
 public:
  Sha256() { reset(); }

  void reset();
  void update(std::span<const std::byte> data);
  void update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }
  // The digest as 64 lower-case hex digits; the object starts over afterwards.
  std::string finishHex();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes hashed so far
};

}  // namespace mv::hub::hub_internal
