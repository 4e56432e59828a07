#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"

namespace kv::main {

// What the command line selected besides the overrides it wrote into the
// configuration.
struct CommandLine {
  bool help = false;
  bool cli = false;
  bool benchmark = false;
  bool probe = false;
  bool audit = false;
  bool keeper = false;
  bool native_frame = false;
  std::optional<double> duration;
};

enum class Mode { gui, cli, benchmark, probe, audit, keeper };

// Walks the arguments in order, writing overrides into `config`. Stops at
// -h/--help. Does not normalise.
[[nodiscard]] CommandLine apply_arguments(config::AppConfig& config, const std::vector<std::string>& args);

// keeper > probe > audit > benchmark > cli > GUI.
[[nodiscard]] Mode choose_mode(const CommandLine& cl) noexcept;

// Decimal digits with an optional leading "+"; nothing else; fits 32 bits.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept;
// Decimal floating point (also inf/nan); the whole text must be used.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;
[[nodiscard]] std::optional<config::Profile> parse_profile_name(std::string_view text);
[[nodiscard]] config::EngineBackend parse_backend_name(std::string_view text);

[[nodiscard]] std::string help_text();

}  // namespace kv::main
