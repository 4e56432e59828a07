#pragma once

// Where Sober (the Flatpak org.vinegarhq.Sober) keeps the files we touch.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/contained_dir.h"
#include "sober/launcher/launcher_log.h"
#include "sober/launcher/output_readers.h"

namespace kv::sober {

inline constexpr std::string_view kSoberAppId = "org.vinegarhq.Sober";

struct SoberPaths {
  std::filesystem::path root;                   // ~/.var/app/org.vinegarhq.Sober
  std::filesystem::path config_json;            // root/config/sober/config.json
  std::filesystem::path global_basic_settings;  // root/data/sober/appData/GlobalBasicSettings_13.xml
  std::filesystem::path latest_log;             // root/data/sober/sober_logs/latest.log
  std::filesystem::path asset_overlay;          // root/data/sober/asset_overlay
  std::filesystem::path mangohud_logs;          // <our config dir>/mangohud_logs
  // One log for the whole run, shared by every copy of these paths; `under`
  // and `detect` create it empty.
  std::shared_ptr<LauncherLog> launcher_log;
  // The threads that drain each launch's output into that log, shared the
  // same way: the last copy to go stops and joins those still reading.
  std::shared_ptr<OutputReaders> output_readers = std::make_shared<OutputReaders>();

  // Paths under `home` (Sober's side) and `our_config_dir` (our side).
  [[nodiscard]] static SoberPaths under(const std::filesystem::path& home, const std::filesystem::path& our_config_dir);
  // The real locations: $HOME (or "." without one) and config_dir().
  [[nodiscard]] static SoberPaths detect();

  // `path` (one of the paths above, or below one) relative to `root`; none
  // when it is not below it.
  [[nodiscard]] std::optional<std::filesystem::path> below_root(const std::filesystem::path& path) const;
};

// A file or folder of Sober's for contained work: the folder it is checked
// against, opened once, and its path below that folder.
struct SoberLocation {
  platform::ContainedDir dir;
  std::filesystem::path rel;
};

// Everything below `root` is the sandboxed client's to write, so `path` is
// reached from `root` without following any link on the way (a linked
// "config" or "data" folder is refused too). A path kept elsewhere is
// contained in its own folder. With `create`, the missing folders of the
// root (or of that folder) are made.
[[nodiscard]] platform::Contained<SoberLocation> locate_in_sober(const SoberPaths& paths,
                                                                 const std::filesystem::path& path, bool create);

}  // namespace kv::sober
