#pragma once
// Errors as values: every expected failure travels as qel::Error inside a
// std::expected, carrying the system's own message text.
#include <expected>
#include <string>
#include <utility>

namespace qel {

struct Error {
  std::string text;
  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace qel
