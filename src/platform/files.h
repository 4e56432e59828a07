#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kv::platform {

// The first regular file named `name` in a folder of PATH (empty entries
// skipped; the execute bit is not tested). Unset or non-UTF-8 PATH: none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_on_path(std::string_view name);
[[nodiscard]] inline bool find_on_path(std::string_view name) { return resolve_on_path(name).has_value(); }

// Whether `path` is a regular file this process may execute.
[[nodiscard]] bool is_executable_file(const std::filesystem::path& path);

// Writes `data` to `temp_path`, flushes it to disk, then renames it over
// `path`. On failure the old file at `path` is untouched and the temporary
// file is removed. The error is the failed step's.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                                     const std::filesystem::path& temp_path,
                                                                     std::string_view data);

// The whole file as bytes.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The current errno as an error code.
[[nodiscard]] inline std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

// The system's text for error number `err`: strerror's, without its shared
// buffer (strerror is not safe from threads).
[[nodiscard]] inline std::string error_text(int err) { return std::generic_category().message(err); }

// The user's home folder: $HOME when set and non-empty, else the password
// database entry; none when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

}  // namespace kv::platform
