/*
 * Works out where Sober's files and our own lie, and opens the folder from which one of them can
 * be reached. `detect` finds the two base folders, makes them absolute and leaves the joining to
 * `under`, which touches no file. `locate_in_sober` then uses `below_root` to choose between
 * opening `root` and opening the path's own parent.
 */
#include "sober/launcher/sober_paths.h"

#include "config/app_config.h"
#include "platform/files.h"

namespace kv::sober {

SoberPaths SoberPaths::under(const std::filesystem::path& home, const std::filesystem::path& our_config_dir) {
  SoberPaths p;
  p.root = home / ".var" / "app" / std::string(kSoberAppId);
  p.config_json = p.root / "config" / "sober" / "config.json";
  p.global_basic_settings = p.root / "data" / "sober" / "appData" / "GlobalBasicSettings_13.xml";
  p.latest_log = p.root / "data" / "sober" / "sober_logs" / "latest.log";
  p.asset_overlay = p.root / "data" / "sober" / "asset_overlay";
  p.mangohud_logs = our_config_dir / "mangohud_logs";
  // Each call makes a new log, so two calls give two separate logs; copy one SoberPaths to keep
  // sharing the same one.
  p.launcher_log = std::make_shared<LauncherLog>();
  return p;
}

SoberPaths SoberPaths::detect() {
  std::filesystem::path home = platform::home_dir().value_or(std::filesystem::path("."));
  // Paths are documented as absolute; make a relative fallback so too.
  std::error_code ec;
  if (home.is_relative()) home = std::filesystem::absolute(home, ec);
  std::filesystem::path cfg = config::config_dir();
  if (cfg.is_relative()) cfg = std::filesystem::absolute(cfg, ec);
  return under(home, cfg);
}

std::optional<std::filesystem::path> SoberPaths::below_root(const std::filesystem::path& path) const {
  if (root.empty()) return std::nullopt;
  // Works on the text alone, without reading the disk: root/config/../data/a gives data/a, while
  // root/../other gives ../other and is turned down below.
  const std::filesystem::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  // Empty means there is no relative form (one path absolute, the other not), and "." is the root
  // itself. The whole first component is compared, so a name like "..a" still counts as below.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

platform::Contained<SoberLocation> locate_in_sober(const SoberPaths& paths, const std::filesystem::path& path,
                                                   bool create) {
  if (auto rel = paths.below_root(path)) {
    auto dir = platform::ContainedDir::open(paths.root, create);
    if (!dir) return std::unexpected(dir.error());
    return SoberLocation{std::move(*dir), std::move(*rel)};
  }
  // A bare file name has no parent, and an empty path cannot be opened as a folder.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto dir = platform::ContainedDir::open(parent, create);
  if (!dir) return std::unexpected(dir.error());
  return SoberLocation{std::move(*dir), path.filename()};
}

}  // namespace kv::sober
