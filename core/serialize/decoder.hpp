#pragma once
// The reading state of the binary documents: a forward cursor over the
// caller's bytes, a running charge and a size limit.
//
// Every value is charged its width in memory before any byte of it is taken:
//
//   u8, bool, option tag             1      f32, u32, variant index   4
//   u16                              2      f64, u64, count, length   8
//   the bytes of a string            their number, after the length
//
// The charge is tested first (overflow of the 64-bit total or a total above
// the limit is the limit fault), then the input (the missing-bytes fault), so
// a value both over the limit and past the end reports the limit. The
// decoders choose a limit of at least 16 times the body length and a present
// value never charges more than 8 per byte it occupies, so only a string
// whose stored length is out of reach can meet the limit in a real document.
//
// Memory stays in proportion to the input: a string is reserved only once its
// bytes are known to be present, and a list reserves, ahead of its elements,
// no more than 1 MiB of them and no more elements than bytes remain (every
// element occupies at least one byte); it grows as elements actually arrive.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/util/checked.hpp"

namespace norva::serialize {

/// Why a binary read stopped. Rendered into the serialization error's message
/// in a structured form: the kind's name followed by its values.
struct DecodeFault {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,     // a: bytes missing
    LimitExceeded,     // none
    InvalidVarint,     // a: target width in bits, b: announced width (128 for marker 254, 0 for the reserved 255)
    UnexpectedOption,  // a: tag found
    InvalidUtf8,       // a: valid prefix length, b: bad sequence length (0: the input ends inside a character)
    InvalidBool,       // a: the byte
    Message,           // text: an enumeration index out of range or a record check
    AllocationFailed,  // text: what could not be stored
  };
  Kind kind = Kind::Message;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::string text;

  static DecodeFault unexpected_end(std::uint64_t missing) { return {Kind::UnexpectedEnd, missing, 0, {}}; }
  static DecodeFault limit() { return {Kind::LimitExceeded, 0, 0, {}}; }
  static DecodeFault message(std::string text) { return {Kind::Message, 0, 0, std::move(text)}; }

  /// "UnexpectedEnd { missing: 2 }", "Message(\"...\")" and so on.
  std::string render() const;
  /// The serialization error carrying render().
  NrError to_error() const { return NrError::serialization(render()); }

  friend bool operator==(const DecodeFault&, const DecodeFault&) = default;
};

/// A value or the fault that stopped reading it; works with NR_TRY and
/// NR_ASSIGN_OR_RETURN inside readers.
template <class T>
class [[nodiscard]] Decoded {
 public:
  Decoded(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Decoded(DecodeFault f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  const DecodeFault& error() const& { return std::get<1>(v_); }
  DecodeFault&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DecodeFault> v_;
};

template <>
class [[nodiscard]] Decoded<void> {
 public:
  Decoded() = default;
  Decoded(DecodeFault f) : fault_(std::move(f)) {}
  bool ok() const noexcept { return !fault_.has_value(); }
  const DecodeFault& error() const& { return *fault_; }
  DecodeFault&& error() && { return std::move(*fault_); }

 private:
  std::optional<DecodeFault> fault_;
};

/// "invalid value: integer `{found}`, expected variant index 0 <= i < {n}".
std::string invalid_variant_text(std::uint64_t found, std::uint32_t n_variants);

class Decoder {
 public:
  /// The limit of the unlimited reader: only an overflow of the charge fails.
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
  /// Bytes of element storage a list may reserve ahead of its elements.
  static constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

  Decoder(std::span<const std::uint8_t> body, std::uint64_t limit)
      : cur_(body.data()), end_(body.data() + body.size()), begin_(body.data()), limit_(limit) {}

  std::uint64_t limit() const { return limit_; }
  std::uint64_t charged() const { return charged_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }
  std::size_t consumed() const { return static_cast<std::size_t>(cur_ - begin_); }

  /// Adds w to the running charge; the limit fault on overflow or past the limit.
  Decoded<void> charge(std::uint64_t w);

  Decoded<std::uint8_t> read_u8();
  Decoded<bool> read_bool();
  Decoded<std::uint16_t> read_u16();
  Decoded<std::uint32_t> read_u32();
  Decoded<std::uint64_t> read_u64();
  /// A list count or string length: a 64-bit varint charged 8.
  Decoded<std::uint64_t> read_count();
  Decoded<float> read_f32();
  Decoded<double> read_f64();
  /// Length, charge of the length, presence of the bytes, then copy and UTF-8.
  Decoded<std::string> read_string();
  /// Option tag: false absent, true present; any other byte is refused.
  Decoded<bool> read_option_tag();
  /// Variant index (a u32 charged 4) below n_variants, else the Message fault.
  Decoded<std::uint32_t> read_variant(std::uint32_t n_variants);

  /// A count, then that many elements each read by read_one(*this).
  template <class T, class ReadOne>
  Decoded<std::vector<T>> read_list(ReadOne&& read_one) {
    NR_ASSIGN_OR_RETURN(const std::uint64_t n, read_count());
    std::vector<T> out;
    NR_TRY(reserve_for_count(out, n));
    for (std::uint64_t i = 0; i < n; ++i) {
      NR_ASSIGN_OR_RETURN(T v, read_one(*this));
      NR_TRY(push(out, std::move(v)));
    }
    return out;
  }

  /// Room for the elements a declared count announces, within the list cap
  /// and the bytes that remain.
  template <class T>
  Decoded<void> reserve_for_count(std::vector<T>& v, std::uint64_t n) {
    const std::uint64_t cap = std::min<std::uint64_t>(kListReserveBytes / sizeof(T), remaining());
    const std::uint64_t room = std::min(n, cap);
    if (room == 0) return {};
    if (!util::try_allocating([&] { v.reserve(static_cast<std::size_t>(room)); })) return alloc_fault("decoded list");
    return {};
  }

  /// Appends one element, a failed growth being a fault rather than a throw.
  template <class T>
  static Decoded<void> push(std::vector<T>& v, T&& x) {
    if (!util::try_allocating([&] { v.push_back(std::move(x)); })) return alloc_fault("decoded list");
    return {};
  }

 private:
  static DecodeFault alloc_fault(std::string_view what) {
    return DecodeFault{DecodeFault::Kind::AllocationFailed, 0, 0, std::string(what)};
  }
  /// A varint whose target is `bits` wide (16, 32 or 64), charged `charge_w`.
  Decoded<std::uint64_t> read_varint(unsigned bits, std::uint64_t charge_w);
  /// Takes n bytes, or the missing-bytes fault for the shortfall.
  Decoded<const std::uint8_t*> take(std::size_t n);

  const std::uint8_t* cur_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
  std::uint64_t charged_ = 0;
  std::uint64_t limit_;
};

/// Where `bytes` stop being UTF-8: the valid prefix and the bad sequence length (nullopt
/// when valid; a length of 0 when the input ends inside a character).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

}  // namespace norva::serialize
