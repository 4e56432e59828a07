#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

[[nodiscard]] std::string ascii_lower(std::string_view s);

// Strips ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;

[[nodiscard]] bool starts_with_ci(std::string_view s, std::string_view prefix) noexcept;

// The whole of `s` as an integer in `base`: no space, sign other than a '-'
// for a signed type, or anything after the digits; nullopt when it does not
// fit.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_integer(std::string_view s, int base = 10) noexcept {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The same in decimal with one optional leading '+', as files written by
// hand spell numbers.
template <std::integral T>
[[nodiscard]] std::optional<T> parse_integer_plus(std::string_view s) noexcept {
  if (s.starts_with('+')) s.remove_prefix(1);
  return parse_integer<T>(s);
}

}  // namespace kv::platform
