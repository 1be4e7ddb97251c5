#pragma once
// Large blocks left uninitialised, for buffers that are filled whole before
// they are read. Blocks of several megabytes are aligned to 2 MiB and asked
// to use huge pages, as NumPy asks for its own arrays: faulting in every
// 4 KiB page of a fresh block costs more than filling it.

#include <cstddef>
#include <memory>
#include <type_traits>

namespace norva::util {

/// Frees what large_block allocates.
struct LargeBlockFree {
  void operator()(void* p) const;
};

template <class T>
using LargeBlock = std::unique_ptr<T[], LargeBlockFree>;

/// `bytes` bytes (at least one) left uninitialised, or null.
void* large_block_bytes(std::size_t bytes);

/// n values of T left uninitialised, or null when they cannot be allocated.
template <class T>
LargeBlock<T> large_block(std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
  return LargeBlock<T>(static_cast<T*>(large_block_bytes(n * sizeof(T))));
}

}  // namespace norva::util
