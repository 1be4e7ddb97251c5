/*
 * Implements the Decoder's reads over the wire form that Encoder writes, and renders read faults
 * as text. Each read charges its width against the limit first, then takes bytes through take,
 * which moves the cursor only when every requested byte is present. The varint reader decodes the
 * marker forms and refuses any form wider than its target. Strings are checked for presence and
 * UTF-8 before any copy. Faults are plain values passed up through NR_TRY, and render gives each
 * kind a structured text for the serialization error.
 */
#include "core/serialize/decoder.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "core/serialize/envelope.hpp"

namespace norva::serialize {
namespace {

// Varint markers: a first byte up to 250 is the value itself.
constexpr std::uint8_t kMarker16 = 251;
// 251 to 253 match the forms Encoder writes. 254 announces 128 bits, which no target here accepts,
// and 255 is reserved.
constexpr std::uint8_t kMarker32 = 252;
constexpr std::uint8_t kMarker64 = 253;
constexpr std::uint8_t kMarker128 = 254;

// A width of 0 stands for the reserved marker 255. For example, marker 255 on a u32 renders as
// "expected: U32, announced: Reserved".
std::string width_name(std::uint64_t bits) {
  return bits == 0 ? std::string("Reserved") : fmt::format("U{}", bits);
}

template <class T>
T load_le(const std::uint8_t* p) {
  // Little-endian on the wire; every target of this build is little-endian.
  static_assert(std::endian::native == std::endian::little);
  // Copying through memcpy lets p sit at any offset, with no alignment needed.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

std::string DecodeFault::render() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return fmt::format("UnexpectedEnd {{ missing: {} }}", a);
    case Kind::LimitExceeded: return "LimitExceeded";
    case Kind::InvalidVarint:
      return fmt::format("InvalidVarint {{ expected: {}, announced: {} }}", width_name(a), width_name(b));
    case Kind::UnexpectedOption:
      // A bad option tag is rendered as a variant fault of type Option. For example, tag 2 gives
      // "found: 2".
      return fmt::format("UnexpectedVariant {{ type_name: \"Option\", allowed: 0..=1, found: {} }}", a);
    case Kind::InvalidUtf8:
      // b of 0 means the input ended inside a character, so there is no bad-sequence length to
      // report.
      if (b == 0) return fmt::format("InvalidUtf8 {{ valid_up_to: {}, error_len: None }}", a);
      return fmt::format("InvalidUtf8 {{ valid_up_to: {}, error_len: Some({}) }}", a, b);
    case Kind::InvalidBool: return fmt::format("InvalidBool({})", a);
    case Kind::Message: return fmt::format("Message({})", quoted_form(text));
    case Kind::AllocationFailed: return fmt::format("AllocationFailed({})", quoted_form(text));
  }
  // Reached only for a kind value outside the enumerators.
  return "Unknown";
}

std::string invalid_variant_text(std::uint64_t found, std::uint32_t n_variants) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", found, n_variants);
}

Decoded<void> Decoder::charge(std::uint64_t w) {
  std::uint64_t total = 0;
  // The overflow test comes before the comparison; with kUnlimited, only a wrapped total can fail.
  if (__builtin_add_overflow(charged_, w, &total)) return DecodeFault::limit();
  charged_ = total;
  if (charged_ > limit_) return DecodeFault::limit();
  return {};
}

Decoded<const std::uint8_t*> Decoder::take(std::size_t n) {
  const std::size_t left = remaining();
  // On a shortfall the cursor stays put. For example, asking for 4 bytes with 1 left reports 3
  // missing.
  if (left < n) return DecodeFault::unexpected_end(n - left);
  const std::uint8_t* p = cur_;
  cur_ += n;
  return p;
}

Decoded<std::uint8_t> Decoder::read_u8() {
  NR_TRY(charge(1));
  NR_ASSIGN_OR_RETURN(const std::uint8_t* p, take(1));
  return *p;
}

Decoded<bool> Decoder::read_bool() {
  NR_TRY(charge(1));
  NR_ASSIGN_OR_RETURN(const std::uint8_t* p, take(1));
  // read_bool and read_option_tag differ only in which fault they report for a byte above 1.
  if (*p > 1) return DecodeFault{DecodeFault::Kind::InvalidBool, *p, 0, {}};
  return *p == 1;
}

Decoded<bool> Decoder::read_option_tag() {
  NR_TRY(charge(1));
  NR_ASSIGN_OR_RETURN(const std::uint8_t* p, take(1));
  if (*p > 1) return DecodeFault{DecodeFault::Kind::UnexpectedOption, *p, 0, {}};
  return *p == 1;
}

Decoded<std::uint64_t> Decoder::read_varint(unsigned bits, std::uint64_t charge_w) {
  // Charging before the presence test means a value that is both over the limit and past the end
  // reports the limit.
  NR_TRY(charge(charge_w));
  // Empty input reports 1 byte missing, for the marker.
  if (remaining() == 0) return DecodeFault::unexpected_end(1);
  const std::uint8_t marker = *cur_;
  // A byte up to 250 is the value itself and costs one byte.
  if (marker < kMarker16) {
    ++cur_;
    return std::uint64_t{marker};
  }
  // The marker alone decides: a form wider than the target, or 254 and 255,
  // is refused before its payload is looked for.
  unsigned announced = 0;
  switch (marker) {
    case kMarker16: announced = 16; break;
    case kMarker32: announced = 32; break;
    case kMarker64: announced = 64; break;
    case kMarker128: announced = 128; break;
    default: announced = 0; break;  // 255: reserved
  }
  if (announced == 0 || announced > bits) {
    return DecodeFault{DecodeFault::Kind::InvalidVarint, bits, announced, {}};
  }
  // The cursor is still on the marker, so take counts it. For example, marker 252 with 3 bytes
  // left needs 5 bytes and reports 2 missing.
  const std::size_t form = 1 + announced / 8;  // the marker counts toward what is missing
  NR_ASSIGN_OR_RETURN(const std::uint8_t* p, take(form));
  switch (announced) {
    case 16: return std::uint64_t{load_le<std::uint16_t>(p + 1)};
    case 32: return std::uint64_t{load_le<std::uint32_t>(p + 1)};
    // Only 64 reaches here, because 128 was refused above (bits is at most 64).
    default: return load_le<std::uint64_t>(p + 1);
  }
}

Decoded<std::uint16_t> Decoder::read_u16() {
  NR_ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(16, 2));
  // No bits are lost in the cast: any form wider than 16 bits was refused by the width check.
  return static_cast<std::uint16_t>(v);
}

Decoded<std::uint32_t> Decoder::read_u32() {
  NR_ASSIGN_OR_RETURN(const std::uint64_t v, read_varint(32, 4));
  return static_cast<std::uint32_t>(v);
}

Decoded<std::uint64_t> Decoder::read_u64() { return read_varint(64, 8); }

// Same as read_u64; a count is charged 8 like any 64-bit value.
Decoded<std::uint64_t> Decoder::read_count() { return read_varint(64, 8); }

Decoded<float> Decoder::read_f32() {
  NR_TRY(charge(4));
  NR_ASSIGN_OR_RETURN(const std::uint8_t* p, take(4));
  return load_le<float>(p);
}

Decoded<double> Decoder::read_f64() {
  NR_TRY(charge(8));
  NR_ASSIGN_OR_RETURN(const std::uint8_t* p, take(8));
  return load_le<double>(p);
}

Decoded<std::string> Decoder::read_string() {
  NR_ASSIGN_OR_RETURN(const std::uint64_t len, read_count());
  // The length is charged before the bytes are looked for, so an unreachable length such as 2^63
  // fails the limit instead of reserving memory.
  NR_TRY(charge(len));
  // Only bytes that are present are ever reserved.
  if (len > remaining()) return DecodeFault::unexpected_end(len - remaining());
  const std::span<const std::uint8_t> bytes(cur_, static_cast<std::size_t>(len));
  // The UTF-8 check runs before the copy; on failure the cursor stays at the first string byte.
  if (const std::optional<Utf8Error> bad = check_utf8(bytes)) {
    return DecodeFault{DecodeFault::Kind::InvalidUtf8, bad->valid_up_to, bad->error_len, {}};
  }
  std::string out;
  if (!util::try_allocating([&] { out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size()); })) {
    return alloc_fault("decoded string");
  }
  // The cursor moves only after the copy succeeded.
  cur_ += bytes.size();
  return out;
}

Decoded<std::uint32_t> Decoder::read_variant(std::uint32_t n_variants) {
  NR_ASSIGN_OR_RETURN(const std::uint32_t index, read_u32());
  // Example: with n_variants 2, index 2 fails with "integer `2`, expected variant index 0 <= i <
  // 2".
  if (index >= n_variants) return DecodeFault::message(invalid_variant_text(index, n_variants));
  return index;
}

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Width of the sequence and the allowed range of its second byte; the
    // narrow ranges refuse overlong forms, surrogates and code points above
    // U+10FFFF.
    std::size_t width = 0;
    // The second-byte range narrows for four leads. E0 takes A0..BF (refuses overlong forms), ED
    // takes 80..9F (refuses surrogates), F0 takes 90..BF (refuses overlong forms) and F4 takes
    // 80..8F (caps at U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // A lead of C0, C1, F5..FF, or a bare continuation byte, is a bad sequence of length 1.
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The input ends inside a character, so the length is 0.
      if (i + k >= n) return Utf8Error{i, 0};
      const std::uint8_t b = s[i + k];
      const std::uint8_t l = k == 1 ? lo : 0x80;
      const std::uint8_t h = k == 1 ? hi : 0xBF;
      // The bad sequence is the lead plus the good continuation bytes before b. For example, E2 82
      // 41 fails at k = 2 with length 2.
      if (b < l || b > h) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace norva::serialize
