/*
 * Opens a safetensors model file and hands its tensors out as float arrays. open() maps the file,
 * decodes the header and checks each entry's dtype, shape and byte range before recording it in a
 * sorted map, so find() and floats() can use the recorded ranges without checking them again.
 * floats() compares a tensor with the shape the caller expects, then points into the mapping or
 * fills a buffer the caller owns. Spans into the mapping last only as long as the SafeTensors
 * object, whose destructor unmaps the file.
 */
#include "platform/speech/whisper/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace mv::whisper {

namespace {

// Bytes an element of each dtype the format defines takes; zero for a name it does not define.
std::size_t dtypeSize(std::string_view name) {
  static const std::map<std::string_view, std::size_t> sizes{
      {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"I32", 4}, {"I16", 2},
      {"I8", 1},  {"U64", 8}, {"U32", 4}, {"U16", 2},  {"U8", 1},  {"BOOL", 1}, {"F8_E4M3", 1},
      {"F8_E5M2", 1}};
  auto it = sizes.find(name);
  return it == sizes.end() ? 0 : it->second;
}

// A known dtype that floats() cannot convert, such as I64, becomes kOther: open() still lists the
// tensor, and only floats() refuses it.
DType dtypeOf(std::string_view name) {
  if (name == "F32") return DType::kF32;
  if (name == "F16") return DType::kF16;
  if (name == "BF16") return DType::kBF16;
  return DType::kOther;
}

std::string shapeText(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// An empty shape is a scalar and gives 1; a zero dimension gives 0. The product cannot overflow
// for a shape open() accepted, since the same running product was kept below 2^60 there.
std::int64_t TensorInfo::elements() const {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

// Moves sign, exponent and mantissa to their places in a 32-bit float. The exponent bias goes from
// 15 to 127, hence the 112, and the mantissa from 10 bits to 23, hence the shift by 13: 0x3C00 has
// exponent 15, becomes 0x3F800000 and reads 1.0.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    // Infinity, or NaN with its mantissa bits kept.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // A subnormal is mantissa * 2^-24. Shifting until bit 10 is set gives the implicit leading
    // one, and each shift lowers the exponent by one: 0x0001 takes 10 shifts, so the exponent is
    // 103 and the value 2^-24. The loop ends because the mantissa is not zero here.
    int shift = 0;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | ((mantissa & 0x3ffu) << 13);
  }
  return std::bit_cast<float>(bits);
}

// A bfloat16 is the upper half of a 32-bit float, so 0x3F80 becomes 0x3F800000, which is 1.0.
float bfloat16ToFloat(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

std::unique_ptr<SafeTensors> SafeTensors::open(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "Cannot open " + path.string() + ": " + std::strerror(errno) + "; the model is not loaded.";
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path.string() + " is not a regular file; the model is not loaded.";
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    error = path.string() + " is too short for a safetensors file; the model is not loaded.";
    return nullptr;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);  // the mapping keeps the file
  if (map == MAP_FAILED) {
    error = "Cannot map " + path.string() + ": " + std::strerror(errno) + "; the model is not loaded.";
    return nullptr;
  }
  // From here the object owns the mapping, so every failing return below unmaps it through the
  // destructor.
  std::unique_ptr<SafeTensors> file(new SafeTensors(map, size));
  auto fail = [&](const std::string& why) {
    error = path.string() + " is damaged (" + why + "); the model is not loaded.";
    return nullptr;
  };

  const auto* bytes = static_cast<const unsigned char*>(map);
  std::uint64_t headerSize = 0;
  // Assembled from the last byte down, which reads little-endian whatever the host's byte order:
  // 10 01 00 ... in hex gives 0x110, or 272.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | bytes[i];
  // Compared with size - 8 because 8 + headerSize could wrap around for a huge value.
  if (headerSize > size - 8) return fail("its header runs past the end of the file");
  const std::size_t dataStart = 8 + static_cast<std::size_t>(headerSize);
  const std::size_t dataSize = size - dataStart;

  nlohmann::json header = nlohmann::json::parse(bytes + 8, bytes + dataStart, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) return fail("its header is not a JSON object");
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    if (!entry.is_object()) return fail("tensor " + name + " is not described by an object");
    const auto dtype = entry.find("dtype");
    const auto shape = entry.find("shape");
    const auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
        offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
      return fail("tensor " + name + " lacks its dtype, shape or data offsets");
    }
    TensorInfo info;
    info.dtypeName = dtype->get<std::string>();
    info.dtype = dtypeOf(info.dtypeName);
    const std::size_t elementSize = dtypeSize(info.dtypeName);
    if (elementSize == 0) return fail("tensor " + name + " has the unknown dtype " + info.dtypeName);
    // The element count, refused before it overflows: no shape of a real file comes near.
    std::uint64_t count = 1;
    for (const auto& d : *shape) {
      if (!d.is_number_unsigned()) return fail("tensor " + name + " has a dimension that is not a count");
      const auto v = d.get<std::uint64_t>();
      // Dividing the limit by 16 leaves room for the element size, at most 8, so count *
      // elementSize below cannot overflow either. A zero dimension skips the division.
      if (v != 0 && count > (std::numeric_limits<std::uint64_t>::max() / 16) / v) {
        return fail("tensor " + name + " is larger than any file");
      }
      count *= v;
      info.shape.push_back(static_cast<std::int64_t>(v));
    }
    if (!(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
      return fail("tensor " + name + " has offsets that are not byte counts");
    }
    const auto begin = (*offsets)[0].get<std::uint64_t>();
    const auto end = (*offsets)[1].get<std::uint64_t>();
    // Offsets count from the end of the header. With begin <= end established, the subtraction
    // below cannot wrap.
    if (begin > end || end > dataSize) return fail("tensor " + name + " lies outside the file");
    // The range must fit the shape exactly: an F16 tensor of [80, 3] needs 240 * 2 = 480 bytes.
    if (end - begin != count * elementSize) {
      return fail("tensor " + name + " holds " + std::to_string(end - begin) + " bytes, not the " +
                  std::to_string(count * elementSize) + " its shape needs");
    }
    info.bytes = {reinterpret_cast<const std::byte*>(bytes + dataStart + begin), static_cast<std::size_t>(end - begin)};
    file->tensors_.emplace(name, std::move(info));
  }
  return file;
}

SafeTensors::~SafeTensors() { ::munmap(const_cast<void*>(data_), size_); }

const TensorInfo* SafeTensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::optional<std::span<const float>> SafeTensors::floats(std::string_view name, std::span<const std::int64_t> shape,
                                                          std::vector<std::vector<float>>& owned,
                                                          std::string& error) const {
  const TensorInfo* info = find(name);
  if (!info) {
    error = "The model has no tensor " + std::string(name) + "; it is not loaded.";
    return std::nullopt;
  }
  // Comparing with both end iterators also compares the ranks, so [80] does not match [80, 1].
  if (!std::equal(info->shape.begin(), info->shape.end(), shape.begin(), shape.end())) {
    error = "The model's tensor " + std::string(name) + " is " + shapeText(info->shape) + ", not " + shapeText(shape) +
            " as its configuration says; it is not loaded.";
    return std::nullopt;
  }
  const auto n = static_cast<std::size_t>(info->elements());
  const std::byte* data = info->bytes.data();
  switch (info->dtype) {
    case DType::kF32:
      // The mapping starts on a page boundary, but the data starts after a header of arbitrary
      // length, so a tensor may sit at an address no float may be read from.
      if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
        return std::span<const float>(reinterpret_cast<const float*>(data), n);
      } else {
        // Growing `owned` moves the inner vectors without moving their heap buffers, so spans
        // returned by earlier calls stay valid.
        std::vector<float>& copy = owned.emplace_back(n);
        std::memcpy(copy.data(), data, n * sizeof(float));
        return std::span<const float>(copy);
      }
    case DType::kF16:
    case DType::kBF16: {
      std::vector<float>& copy = owned.emplace_back(n);
      const bool half = info->dtype == DType::kF16;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        // Copied bytewise because the data may start at an odd address.
        std::memcpy(&v, data + 2 * i, 2);
        copy[i] = half ? halfToFloat(v) : bfloat16ToFloat(v);
      }
      return std::span<const float>(copy);
    }
    case DType::kOther:
      break;
  }
  error = "The model's tensor " + std::string(name) + " is " + info->dtypeName +
          ", not F32, F16 or BF16; it is not loaded.";
  return std::nullopt;
}

}  // namespace mv::whisper
