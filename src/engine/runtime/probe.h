#pragma once

// The delivery probe (--probe): reads the program's own virtual devices
// through evdev and prints how many rising edges per second arrive.

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kv::engine {

struct ProbeOptions {
  std::filesystem::path input_root = "/dev/input";
  // Name of an opened device; EVIOCGNAME unless a test stands in.
  std::function<std::string(int fd)> device_name;
  std::FILE* out = stdout;
};

// Presses (EV_KEY with value 1, any code) among the complete 24-byte records.
[[nodiscard]] std::size_t count_rising_edges(const unsigned char* data, std::size_t bytes) noexcept;

// Returns when the duration has elapsed (never without one). The error is
// the text the mode prints after "[probe] ".
[[nodiscard]] std::expected<void, std::string> run_probe(std::optional<double> duration_s,
                                                         const ProbeOptions& options = {});

}  // namespace kv::engine
