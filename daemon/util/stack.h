#pragma once
// A last-in first-out stack and helpers for sorted lists of names and numbers.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::util {

template <class T>
class Stack {
 public:
  explicit Stack(size_t capacity = 0) { items_.reserve(capacity); }

  void Push(T value) { items_.push_back(std::move(value)); }

  // The top value, removed; none when the stack is empty.
  std::optional<T> Pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> top(std::move(items_.back()));
    items_.pop_back();
    return top;
  }

  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<T> items_;
};

// Index of target in a byte-wise ascending list, found by bisection; -1 when
// absent.
inline int IndexInSortedStrings(std::string_view target, const std::vector<std::string>& list) {
  auto it = std::lower_bound(list.begin(), list.end(), target,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == list.end() || *it != target) return -1;
  return static_cast<int>(it - list.begin());
}

// Device-name order: shorter names first, then byte-wise ("wan2" < "wan10").
struct SortedStringWithNumber {
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
};

// Ascending order of unsigned integers.
template <std::unsigned_integral T>
void SortedUint(std::vector<T>& values) {
  std::sort(values.begin(), values.end());
}

}  // namespace qel::util
