#include "sober/mods/overlay_assets.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/image.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kv::mods {
namespace fs = std::filesystem;

namespace {

using DirId = std::pair<dev_t, ino_t>;

struct Walk {
  std::string prefix;  // the overlay path as text, no trailing separator
  std::set<DirId> visited;
  std::vector<OverlayFile> files;
};

std::string relative_text(const Walk& walk, const std::string& path) {
  if (path.size() > walk.prefix.size() && path.starts_with(walk.prefix) && path[walk.prefix.size()] == '/') {
    return platform::utf8_lossy(std::string_view(path).substr(walk.prefix.size() + 1));
  }
  return platform::utf8_lossy(path);
}

void walk_folder(Walk& walk, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A link back to a folder already walked would loop forever.
      if (walk.visited.insert({st.st_dev, st.st_ino}).second) walk_folder(walk, p);
      continue;
    }
    struct stat own {};
    if (::lstat(p.c_str(), &own) != 0) continue;
    walk.files.push_back({relative_text(walk, p.string()), p, static_cast<std::uint64_t>(own.st_size)});
  }
}

bool exists_quiet(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::vector<OverlayFile> list_overlay_files(const fs::path& asset_overlay) {
  Walk walk;
  walk.prefix = asset_overlay.string();
  while (walk.prefix.size() > 1 && walk.prefix.ends_with('/')) walk.prefix.pop_back();
  const fs::path root(walk.prefix);
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) walk.visited.insert({st.st_dev, st.st_ino});
  walk_folder(walk, root);
  std::stable_sort(walk.files.begin(), walk.files.end(),
                   [](const OverlayFile& a, const OverlayFile& b) { return a.relative < b.relative; });
  return std::move(walk.files);
}

std::expected<std::string, std::string> install_font(const sober::SoberPaths& paths, const fs::path& font_file) {
  if (!exists_quiet(font_file)) return std::unexpected(fmt::format("Font file not found: {}", font_file.string()));
  const fs::path folder = paths.asset_overlay / kFontsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  for (std::string_view face : kFontFaces) {
    fs::copy_file(font_file, folder / face, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("Failed copying font to {}: {}", face, ec.message()));
  }
  return fmt::format("Installed {} as Sober UI font override (8 font faces).", display_file_name(font_file));
}

std::expected<std::string, std::string> install_system_font(const sober::SoberPaths& paths, std::string_view family) {
  platform::RunOptions options;
  options.capture_stdout = true;
  // "--" keeps a family name that starts with a dash from reading as an option.
  auto run = platform::run_process({"fc-match", "--format=%{file}", "--", std::string(family)}, options);
  if (!run) return std::unexpected(fmt::format("fc-match failed: {}", run.error()));
  if (!run->status.success()) return std::unexpected(fmt::format("Could not locate system font '{}'", family));
  const std::string out = platform::utf8_lossy(run->out);
  const std::string_view file = platform::trim(out);
  if (file.empty()) return std::unexpected(fmt::format("No font file resolved for '{}'", family));
  return install_font(paths, fs::path(std::string(file)));
}

std::expected<std::string, std::string> reset_fonts(const sober::SoberPaths& paths) {
  const fs::path folder = paths.asset_overlay / kFontsFolder;
  if (!exists_quiet(folder)) return std::string("No custom font overlay installed.");
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return std::string("Removed custom font overlay — vanilla Roblox fonts restored.");
}

std::string sound_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!platform::is_valid_utf8(ext)) return {};
  return platform::ascii_lower(ext);
}

bool is_sound_target(std::string_view target) noexcept {
  return std::ranges::any_of(kSoundTargets, [&](const SoundTarget& t) { return t.file == target; });
}

std::expected<std::string, std::string> install_sound(const sober::SoberPaths& paths, const fs::path& audio_file,
                                                      std::string_view target) {
  // The target becomes part of a path inside the overlay: only the client's
  // own sound names are accepted, so no text can point the copy elsewhere.
  if (!is_sound_target(target)) return std::unexpected(fmt::format("Unknown sound target: {}", target));
  if (!exists_quiet(audio_file)) {
    return std::unexpected(fmt::format("Audio file not found: {}", audio_file.string()));
  }
  const fs::path folder = paths.asset_overlay / kSoundsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path dest = folder / target;

  if (sound_extension(audio_file) != sound_extension(fs::path(target)) && platform::find_on_path("ffmpeg")) {
    // Absolute paths: ffmpeg reads "name:rest" as a protocol URL otherwise.
    auto absolute = [](const fs::path& p) {
      std::error_code abs_ec;
      fs::path a = fs::absolute(p, abs_ec);
      return abs_ec ? p.string() : a.string();
    };
    const std::string input = absolute(audio_file);
    const std::string output = absolute(dest);
    auto run = platform::run_process({"ffmpeg", "-y", "-loglevel", "error", "-i", input, output});
    if (!run) return std::unexpected(fmt::format("ffmpeg conversion failed: {}", run.error()));
    if (!run->status.success()) return std::unexpected(std::string("ffmpeg could not convert the selected audio file."));
  } else {
    fs::copy_file(audio_file, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return fmt::format("Installed custom sound -> {}/{} (relaunch Sober to hear).", kSoundsFolder, target);
}

std::expected<std::string, std::string> install_skybox(const sober::SoberPaths& paths, const fs::path& image_file) {
  auto decoded = platform::decode_image_file(image_file);
  if (!decoded) return std::unexpected(fmt::format("Invalid skybox image: {}", decoded.error()));
  const platform::Image scaled = platform::resize_triangle(*decoded, kSkyboxSide, kSkyboxSide);

  const fs::path folder = paths.asset_overlay / kSkyFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const auto png = platform::encode_png(scaled);
  for (std::string_view face : kSkyboxFaces) {
    if (!png) return std::unexpected(fmt::format("Failed writing skybox face {}: {}", face, png.error()));
    if (auto w = write_whole_file(folder / face, *png); !w) {
      return std::unexpected(fmt::format("Failed writing skybox face {}: {}", face, w.error().message()));
    }
  }
  return fmt::format("Installed custom skybox ({}) across all 6 faces in Sober asset_overlay.",
                     display_file_name(image_file));
}

void remove_overlay_file(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

std::expected<std::string, std::string> wipe_overlay(const sober::SoberPaths& paths) {
  if (!exists_quiet(paths.asset_overlay)) return std::string("Asset overlay directory is already clean.");
  std::error_code ec;
  fs::remove_all(paths.asset_overlay, ec);
  if (ec) return std::unexpected(ec.message());
  return std::string("Cleared entire Sober asset_overlay directory (all vanilla assets restored).");
}

}  // namespace kv::mods
