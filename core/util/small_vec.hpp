#pragma once
// A short list held inline: up to N values live in the object itself, and
// only a longer list moves, whole, to the heap, so the values always form one
// contiguous span.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace norva::util {

template <class T, std::size_t N>
class SmallVec {
 public:
  static constexpr std::size_t kInline = N;

  SmallVec() = default;
  explicit SmallVec(std::span<const T> values) : size_(values.size()) {
    if (size_ <= N) {
      for (std::size_t i = 0; i < size_; ++i) inline_[i] = values[i];
    } else {
      heap_.assign(values.begin(), values.end());
    }
  }

  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      if (size_ == N) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(v);
    }
    ++size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const T> view() const {
    return size_ <= N ? std::span<const T>(inline_.data(), size_) : std::span<const T>(heap_);
  }
  const T& operator[](std::size_t i) const { return view()[i]; }
  const T& back() const { return view()[size_ - 1]; }
  bool contains(const T& v) const {
    for (const T& x : view()) {
      if (x == v) return true;
    }
    return false;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> heap_;  // the whole list once it is longer than N
  std::size_t size_ = 0;
};

}  // namespace norva::util
