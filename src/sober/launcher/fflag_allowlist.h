#pragma once
// The FFlags the Roblox client still applies from a local configuration.
// The client drops every flag off this list without a word, so the custom
// FFlags check names the ones it will ignore. A built-in copy ships with the
// program; a file of the same form in the configuration folder replaces it
// when Roblox publishes a newer list.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::sober {

// The replacement file's name inside the configuration folder.
inline constexpr std::string_view kAllowlistFileName = "fflag_allowlist.json";

struct FflagAllowlist {
  std::string date;                // when the list was taken, e.g. "2026-10-07"
  std::vector<std::string> flags;  // exact flag names
  [[nodiscard]] bool contains(std::string_view name) const;
};

// The form, for the built-in copy and the file alike:
//   {"date": "YYYY-MM-DD", "flags": ["DFIntTextureQualityOverride", ...]}
// Other keys are ignored. Flags must be non-empty strings.
[[nodiscard]] std::expected<FflagAllowlist, std::string> parse_fflag_allowlist(std::string_view text);
[[nodiscard]] const FflagAllowlist& builtin_fflag_allowlist();

struct LoadedAllowlist {
  FflagAllowlist list;
  std::optional<std::filesystem::path> file;  // the replacement in use, none for the built-in list
  std::optional<std::string> problem;         // why a replacement file present was not used
};
// The replacement file in `config_dir` when present and well-formed, else the
// built-in list (with the reason when the file was there but broken).
[[nodiscard]] LoadedAllowlist load_fflag_allowlist(const std::filesystem::path& config_dir);

}  // namespace kv::sober
