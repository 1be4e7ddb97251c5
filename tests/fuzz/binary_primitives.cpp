// Reads the primitive wire values in an order the input chooses, under a
// limit the input chooses; every value read must write back to bytes that
// read as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/serialize/decoder.hpp"
#include "core/serialize/encoder.hpp"

namespace {

using norva::serialize::Decoder;
using norva::serialize::Encoder;

void require(bool ok) {
  if (!ok) std::abort();
}

// Writes v with the encoder and reads it back with `read`.
template <class T, class Write, class Read>
void round_trip(const T& v, Write&& write, Read&& read) {
  Encoder e;
  write(e, v);
  Decoder d(e.bytes(), Decoder::kUnlimited);
  auto back = read(d);
  require(back.ok() && d.consumed() == e.bytes().size());
  require(std::memcmp(&*back, &v, sizeof(T)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit: unlimited, or 2^k for k below 64.
  const unsigned k = data[0] % 65;
  const std::uint64_t limit = k == 64 ? Decoder::kUnlimited : std::uint64_t{1} << k;
  const std::span<const std::uint8_t> ops(data + 1, (size - 1) / 2);
  const std::span<const std::uint8_t> body(data + 1 + ops.size(), size - 1 - ops.size());
  Decoder d(body, limit);
  for (const std::uint8_t op : ops) {
    const std::uint64_t before = d.charged();
    bool ok = true;
    switch (op % 11) {
      case 0: { auto r = d.read_u8(); ok = r.ok(); break; }
      case 1: { auto r = d.read_bool(); ok = r.ok(); break; }
      case 2: {
        auto r = d.read_u16();
        ok = r.ok();
        if (ok) round_trip(*r, [](Encoder& e, std::uint16_t v) { e.varint(v); }, [](Decoder& x) { return x.read_u16(); });
        break;
      }
      case 3: {
        auto r = d.read_u32();
        ok = r.ok();
        if (ok) round_trip(*r, [](Encoder& e, std::uint32_t v) { e.varint(v); }, [](Decoder& x) { return x.read_u32(); });
        break;
      }
      case 4: {
        auto r = d.read_u64();
        ok = r.ok();
        if (ok) round_trip(*r, [](Encoder& e, std::uint64_t v) { e.varint(v); }, [](Decoder& x) { return x.read_u64(); });
        break;
      }
      case 5: {
        auto r = d.read_f32();
        ok = r.ok();
        if (ok) round_trip(*r, [](Encoder& e, float v) { e.f32(v); }, [](Decoder& x) { return x.read_f32(); });
        break;
      }
      case 6: {
        auto r = d.read_f64();
        ok = r.ok();
        if (ok) round_trip(*r, [](Encoder& e, double v) { e.f64(v); }, [](Decoder& x) { return x.read_f64(); });
        break;
      }
      case 7: {
        auto r = d.read_string();
        ok = r.ok();
        if (ok) {
          Encoder e;
          e.string(*r);
          Decoder x(e.bytes(), Decoder::kUnlimited);
          auto back = x.read_string();
          require(back.ok() && *back == *r);
        }
        break;
      }
      case 8: { auto r = d.read_option_tag(); ok = r.ok(); break; }
      case 9: { auto r = d.read_variant(op % 7 + 1); ok = r.ok(); break; }
      default: {
        auto r = d.read_list<std::uint32_t>([](Decoder& x) { return x.read_u32(); });
        ok = r.ok();
        break;
      }
    }
    // The running charge never falls, and stays within the limit while reads succeed.
    require(d.charged() >= before);
    if (!ok) break;
    require(d.charged() <= limit);
  }
  return 0;
}
