#pragma once

// Reads of /proc, /sys, /dev and /lib go through a root folder so that tests
// can stand a small tree in for the machine; the program passes "/".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::diagnostics {

// `absolute` ("/proc/...") placed under `root`.
[[nodiscard]] std::filesystem::path under_root(const std::filesystem::path& root, std::string_view absolute);

// The file's text with ASCII white space trimmed at both ends, invalid UTF-8
// replaced; none when the file cannot be read.
[[nodiscard]] std::optional<std::string> read_trimmed(const std::filesystem::path& path);

// Whether the node opens for reading and writing; it is closed again at once
// and never created.
[[nodiscard]] bool opens_read_write(const std::filesystem::path& path);

// An environment variable when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8_env(const char* name);

}  // namespace kv::diagnostics
