/*
 * Writes the variable-length and fixed-width forms that Decoder reads, appending each to the
 * Encoder's one buffer. Fixed-width values are raw little-endian copies, which the endianness
 * assertion guards.
 */
#include "core/serialize/encoder.hpp"

#include <bit>
#include <cstring>

namespace norva::serialize {
namespace {

static_assert(std::endian::native == std::endian::little, "the wire form is written by plain copies");

template <class T>
void append_le(std::vector<std::uint8_t>& buf, T v) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  buf.insert(buf.end(), raw, raw + sizeof(T));
}

}  // namespace

void Encoder::varint(std::uint64_t v) {
  // Example: 300 is above 250 but fits 16 bits, so it is written as 251, 0x2C, 0x01.
  if (v <= 250) {
    buf_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    buf_.push_back(251);
    append_le(buf_, static_cast<std::uint16_t>(v));
  } else if (v <= 0xFFFFFFFFu) {
    buf_.push_back(252);
    append_le(buf_, static_cast<std::uint32_t>(v));
  } else {
    buf_.push_back(253);
    append_le(buf_, v);
  }
}

void Encoder::f32(float v) { append_le(buf_, v); }

void Encoder::f64(double v) { append_le(buf_, v); }

void Encoder::string(std::string_view s) {
  // The length is written as a count, then the raw bytes with no terminator; UTF-8 is not checked
  // here.
  count(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

}  // namespace norva::serialize
