#pragma once
// The binary wire form, written: values appended to one growable buffer with
// no tags, names, padding or per-record lengths. Fixed-width numbers are
// little-endian; u16, u32, u64, counts, lengths and variant indexes take the
// shortest variable-length form:
//
//   0 ..= 250                  one byte, the value
//   251 ..= 65535              251, then 2 bytes
//   65536 ..= 4294967295       252, then 4 bytes
//   4294967296 and above       253, then 8 bytes
//
// Floats keep their bit patterns (negative zero, infinities and NaN payloads
// included). Writing has no failure of its own; a failed allocation throws
// std::bad_alloc, which the document writers turn into an error.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace norva::serialize {

class Encoder {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  /// u16, u32, u64, counts and lengths alike.
  void varint(std::uint64_t v);
  void count(std::uint64_t n) { varint(n); }
  void variant(std::uint32_t index) { varint(index); }
  void option_tag(bool present) { buf_.push_back(present ? 1 : 0); }
  void f32(float v);
  void f64(double v);
  void string(std::string_view s);

  const std::vector<std::uint8_t>& bytes() const& { return buf_; }
  std::vector<std::uint8_t>&& bytes() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace norva::serialize
