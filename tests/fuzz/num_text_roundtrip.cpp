// Message number text reads back to the value it prints: for the double and
// the float made of the input's first bytes, the positional text and the
// exponent form both parse to the same bits (any NaN prints as "NaN").

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/num_text.hpp"

namespace {

template <class T>
void check_reads_back(T v, const std::string& text, const char* form) {
  T back{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
  bool same = res.ec == std::errc() && res.ptr == text.data() + text.size();
  if (same) {
    same = std::isnan(v) ? std::isnan(back) && text == "NaN" : std::memcmp(&v, &back, sizeof v) == 0;
  }
  if (!same) {
    std::fprintf(stderr, "%s(%a) = \"%s\" does not read back\n", form, static_cast<double>(v), text.c_str());
    std::abort();
  }
}

template <class T>
void check(const uint8_t* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  check_reads_back(v, norva::util::num_text(v), "num_text");
  check_reads_back(v, norva::util::exp_text(v), "exp_text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= sizeof(float)) check<float>(data);
  if (size >= sizeof(double)) check<double>(data);
  return 0;
}
