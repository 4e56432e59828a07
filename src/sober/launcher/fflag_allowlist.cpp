/*
 * Supplies the list of flag names the client accepts, either from a JSON text compiled in or from
 * a replacement file. Both go through the same parser, which takes a text whole or not at all.
 * Loading starts with the built-in list and overwrites it only after the file has passed every
 * check, so each early return already carries the built-in list and, unless the file is simply
 * absent, the reason.
 */
#include "sober/launcher/fflag_allowlist.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace kv::sober {
namespace {

// Roblox's published allowlist ("Allowlist for local client configuration via
// Fast Flags", Roblox developer forum) as of the date below.
constexpr std::string_view kBuiltinAllowlist = R"({
  "date": "2026-10-07",
  "flags": [
    "DFIntCSGLevelOfDetailSwitchingDistance",
    "DFIntCSGLevelOfDetailSwitchingDistanceL12",
    "DFIntCSGLevelOfDetailSwitchingDistanceL23",
    "DFIntCSGLevelOfDetailSwitchingDistanceL34",
    "FFlagHandleAltEnterFullscreenManually",
    "DFFlagTextureQualityOverrideEnabled",
    "DFIntTextureQualityOverride",
    "FIntDebugForceMSAASamples",
    "DFFlagDisableDPIScale",
    "FFlagDebugGraphicsPreferD3D11",
    "FFlagDebugSkyGray",
    "DFFlagDebugPauseVoxelizer",
    "DFIntDebugFRMQualityLevelOverride",
    "FIntFRMMaxGrassDistance",
    "FIntFRMMinGrassDistance",
    "FFlagDebugGraphicsPreferVulkan",
    "FFlagDebugGraphicsPreferOpenGL",
    "FIntGrassMovementReducedMotionFactor"
  ]
})";

// A list of a few hundred names is a few kilobytes; anything far larger is
// not an allowlist.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

}  // namespace

bool FflagAllowlist::contains(std::string_view name) const {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

std::expected<FflagAllowlist, std::string> parse_fflag_allowlist(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("not valid JSON ({})", e.what()));
  }
  if (!parsed.is_object()) return std::unexpected(std::string("not a JSON object"));
  const auto date = parsed.find("date");
  // The type is tested before get_ref, which throws on a value of another type. The form of the
  // date is not checked: any non-empty string passes.
  if (date == parsed.end() || !date->is_string() || date->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("\"date\" must be a non-empty text"));
  }
  const auto flags = parsed.find("flags");
  if (flags == parsed.end() || !flags->is_array()) {
    return std::unexpected(std::string("\"flags\" must be a list of flag names"));
  }
  FflagAllowlist list;
  list.date = date->get<std::string>();
  for (const auto& f : *flags) {
    // One bad entry rejects the whole list, so a damaged replacement is not applied in part.
    if (!f.is_string() || f.get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string("every entry of \"flags\" must be a flag name"));
    }
    list.flags.push_back(f.get<std::string>());
  }
  return list;
}

const FflagAllowlist& builtin_fflag_allowlist() {
  // Parsed once, on first use; initialisation of a local static is thread-safe, and the reference
  // stays valid for the callers. Should the text fail to parse, the list is empty and contains
  // finds nothing.
  static const FflagAllowlist list = [] {
    auto parsed = parse_fflag_allowlist(kBuiltinAllowlist);
    return parsed ? std::move(*parsed) : FflagAllowlist{};
  }();
  return list;
}

LoadedAllowlist load_fflag_allowlist(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / kAllowlistFileName;
  LoadedAllowlist loaded{builtin_fflag_allowlist(), std::nullopt, std::nullopt};
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return loaded;  // no replacement: the built-in list, nothing to report
    loaded.problem = fmt::format("{}: {}", path.string(), platform::last_error().message());
    return loaded;
  }
  // Comes before the read because opening a FIFO for reading can block until a writer appears.
  if (!S_ISREG(st.st_mode)) {
    loaded.problem = fmt::format("{}: not a regular file", path.string());
    return loaded;
  }
  // A file of exactly 1048576 bytes still passes.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
    loaded.problem = fmt::format("{}: larger than 1 MiB", path.string());
    return loaded;
  }
  auto text = platform::read_file(path);
  if (!text) {
    loaded.problem = fmt::format("{}: {}", path.string(), text.error().message());
    return loaded;
  }
  auto parsed = parse_fflag_allowlist(*text);
  if (!parsed) {
    loaded.problem = fmt::format("{}: {}", path.string(), parsed.error());
    return loaded;
  }
  // file is set only here, after the last failure return, so file and problem are not set
  // together.
  loaded.list = std::move(*parsed);
  loaded.file = path;
  return loaded;
}

}  // namespace kv::sober
