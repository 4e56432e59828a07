#pragma once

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

}  // namespace kv::platform
