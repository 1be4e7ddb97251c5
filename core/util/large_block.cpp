#include "core/util/large_block.hpp"

#include <algorithm>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace norva::util {

void LargeBlockFree::operator()(void* p) const { std::free(p); }

void* large_block_bytes(std::size_t bytes) {
  bytes = std::max<std::size_t>(bytes, 1);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // NumPy's threshold; huge pages are 2 MiB on the platforms that have them.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= 2 * kHugePage && bytes <= static_cast<std::size_t>(-1) - kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, rounded) != 0) return nullptr;
    madvise(p, rounded, MADV_HUGEPAGE);  // only advice: a refusal changes nothing
    return p;
  }
#endif
  return std::malloc(bytes);
}

}  // namespace norva::util
