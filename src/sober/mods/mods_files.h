#pragma once

// Small file helpers shared by the overlay writers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::mods {

// Creates or truncates `path` and writes all of `data`.
[[nodiscard]] std::expected<void, std::error_code> write_whole_file(const std::filesystem::path& path,
                                                                    std::string_view data);

// The last component of a path as text (invalid UTF-8 replaced; empty when
// the path has none).
[[nodiscard]] std::string display_file_name(const std::filesystem::path& path);

// A picker's arguments (see platform::pick_file).
struct PickerSpec {
  std::string_view title;
  std::string_view filter_text;
  std::string_view filter_name;
  std::string_view extensions;  // separated by spaces
};

// Asks the user for a file with platform::pick_file.
[[nodiscard]] std::optional<std::filesystem::path> pick_file(const PickerSpec& spec);

}  // namespace kv::mods
