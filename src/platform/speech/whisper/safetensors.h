#pragma once

// A safetensors file (8-byte little-endian header length, a JSON header naming each tensor's
// dtype, shape and byte range, then the data) mapped read-only. Every range the header gives
// is checked against the file before anything is read through it, so a damaged or truncated
// file is an error, never a read past the mapping.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv::whisper {

enum class DType { kF32, kF16, kBF16, kOther };

struct TensorInfo {
  std::string dtypeName;  // as the header spells it ("F32", "I64")
  DType dtype = DType::kOther;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> bytes;  // inside the mapping
  std::int64_t elements() const;
};

class SafeTensors {
 public:
  // Empty, with `error` saying why in one sentence, when the file cannot be read or its header
  // does not describe its data.
  static std::unique_ptr<SafeTensors> open(const std::filesystem::path& path, std::string& error);
  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  const TensorInfo* find(std::string_view name) const;
  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }
  std::size_t fileSize() const { return size_; }

  // The tensor `name` as floats of `shape`: read in place when it is F32 and aligned, else
  // converted from F16 or BF16 into a buffer `owned` keeps (4 bytes an element). Empty, with
  // `error` set, when it is missing, of another dtype or of another shape.
  std::optional<std::span<const float>> floats(std::string_view name, std::span<const std::int64_t> shape,
                                               std::vector<std::vector<float>>& owned, std::string& error) const;

 private:
  SafeTensors(const void* data, std::size_t size) : data_(data), size_(size) {}

  const void* data_;
  std::size_t size_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

// IEEE half and bfloat16 to float.
float halfToFloat(std::uint16_t h);
float bfloat16ToFloat(std::uint16_t b);

}  // namespace mv::whisper
