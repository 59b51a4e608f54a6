// Small text helpers of the parsers.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelm::util {

// s with the ASCII letters A to Z lower-cased; every other byte as it is.
std::string Lower(std::string_view s);

// text itself when it has at most max bytes; else its start and its end,
// at most max / 2 bytes each and never a UTF-8 character split, around
// "...[N bytes cut]...".
std::string Bounded(std::string_view text, size_t max);

// The whole of text as a decimal number of type T. None for an empty text,
// anything around or inside the digits (a space, a '+', a trailing
// character) or a number that T cannot hold; a leading '-' only for a signed
// T. Leading zeros are read.
template <std::integral T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace kelm::util
