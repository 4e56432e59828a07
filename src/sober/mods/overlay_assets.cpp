#include "sober/mods/overlay_assets.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/contained_dir.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kv::sober {
namespace fs = std::filesystem;

namespace {

// A folder of our own for ffmpeg's output, made fresh (mkdtemp: 0700, a new
// name) in the runtime folder or /tmp and removed with everything in it: the
// converter never writes below the overlay, where a planted link could send
// its output anywhere.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) : fs::path("/tmp");
    std::error_code ec;
    if (!fs::is_directory(base, ec)) base = "/tmp";
    std::string name = (base / "korvanteth-ffmpeg-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
      return std::unexpected(fmt::format("Failed to create a folder for ffmpeg in {}: {}", base.string(),
                                         std::generic_category().message(errno)));
    }
    return PrivateFolder(fs::path(name));
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    if (auto dir = platform::ContainedDir::open(path_)) (void)dir->remove_tree("");
    ::rmdir(path_.c_str());
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Runs ffmpeg on the user's file and gives back the converted bytes.
std::expected<std::string, std::string> convert_with_ffmpeg(platform::UniqueFd source, std::string_view target,
                                                            std::chrono::milliseconds timeout) {
  auto folder = PrivateFolder::make();
  if (!folder) return std::unexpected(folder.error());
  // The target is one of the client's own file names, so the name (and with
  // it the output format) is ours too.
  const fs::path output = folder->path() / std::string(target);
  // The picked file reaches ffmpeg only as its standard input, and only the
  // pipe protocol is allowed: a playlist or concat list inside it cannot
  // name another file (or a URL) for ffmpeg to read. A stream that cannot be
  // read whole without seeking (an MP4 with its index at the end) fails
  // with -xerror instead of becoming a cut-off sound.
  platform::RunOptions options;
  options.timeout = timeout;
  options.stdin_fd = source.get();
  auto run = platform::run_process({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-xerror",
                                    "-protocol_whitelist", "pipe", "-i", "pipe:0", output.string()},
                                   options);
  source.reset();
  if (!run) return std::unexpected(fmt::format("ffmpeg conversion failed: {}", run.error()));
  if (run->status.timed_out) return std::unexpected(platform::timed_out_text("ffmpeg conversion", timeout));
  const std::string failed = "ffmpeg could not convert the selected audio file.";
  if (!run->status.success()) return std::unexpected(failed);
  auto dir = platform::ContainedDir::open(folder->path());
  if (!dir) return std::unexpected(failed);
  auto bytes = dir->read_file(std::string(target), kMaxUserFileBytes);
  if (!bytes) return std::unexpected(bytes.error().missing() ? failed : mods_failure(bytes.error()));
  return std::move(*bytes);
}

// Removes `below` in the overlay (the whole overlay when empty); a link on the
// way is removed, never followed. `nothing` when there was nothing to remove.
std::expected<std::string, std::string> remove_overlay_tree(const sober::SoberPaths& paths, const fs::path& below,
                                                            const platform::RemoveLimits& limits,
                                                            std::string_view nothing, std::string_view done) {
  auto overlay = overlay_location(paths, false);
  if (!overlay) {
    if (overlay.error().missing()) return std::string(nothing);
    return std::unexpected(mods_failure(overlay.error()));
  }
  auto removed = overlay->dir.remove_tree(below.empty() ? overlay->rel : overlay->rel / below, limits);
  if (!removed) return std::unexpected(mods_failure(removed.error()));
  if (!*removed) return std::string(nothing);
  return std::string(done);
}

}  // namespace

std::vector<OverlayFile> list_overlay_files(const sober::SoberPaths& paths) {
  std::vector<OverlayFile> files;
  auto overlay = overlay_location(paths, false);
  if (!overlay) return files;
  // Links are listed as they are, never walked: the user sees them and can
  // remove them.
  auto entries = overlay->dir.list_files(overlay->rel);
  if (!entries) return files;
  files.reserve(entries->size());
  for (const auto& e : *entries) {
    files.push_back(
        {platform::utf8_lossy(e.relative), paths.asset_overlay / e.relative, static_cast<std::uint64_t>(e.st.st_size)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const OverlayFile& a, const OverlayFile& b) { return a.relative < b.relative; });
  return files;
}

std::expected<std::string, std::string> install_font(const sober::SoberPaths& paths, const fs::path& font_file) {
  auto bytes = read_picked_file(paths, font_file);
  if (!bytes) {
    if (bytes.error().missing()) return std::unexpected(fmt::format("Font file not found: {}", font_file.string()));
    return std::unexpected(mods_failure(bytes.error(), "Failed reading font: "));
  }
  auto written = write_overlay_files(paths, kFontsFolder, kFontFaces, *bytes, "", [](std::string_view face) {
    return fmt::format("Failed copying font to {}: ", face);
  });
  if (!written) return std::unexpected(written.error());
  return fmt::format("Installed {} as Sober UI font override (8 font faces).", display_file_name(font_file));
}

std::expected<std::string, std::string> install_system_font(const sober::SoberPaths& paths, std::string_view family,
                                                            std::chrono::milliseconds timeout) {
  platform::RunOptions options;
  options.capture_stdout = true;
  options.timeout = timeout;
  // "--" keeps a family name that starts with a dash from reading as an option.
  auto run = platform::run_process({"fc-match", "--format=%{file}", "--", std::string(family)}, options);
  if (!run) return std::unexpected(fmt::format("fc-match failed: {}", run.error()));
  if (run->status.timed_out) return std::unexpected(platform::timed_out_text("fc-match", timeout));
  if (!run->status.success()) return std::unexpected(fmt::format("Could not locate system font '{}'", family));
  const std::string out = platform::utf8_lossy(run->out);
  const std::string_view file = platform::trim(out);
  if (file.empty()) return std::unexpected(fmt::format("No font file resolved for '{}'", family));
  return install_font(paths, fs::path(std::string(file)));
}

std::expected<std::string, std::string> reset_fonts(const sober::SoberPaths& paths,
                                                    const platform::RemoveLimits& limits) {
  return remove_overlay_tree(paths, kFontsFolder, limits, "No custom font overlay installed.",
                             "Removed custom font overlay — vanilla Roblox fonts restored.");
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
                                                      std::string_view target, std::chrono::milliseconds timeout) {
  // The target becomes part of a path inside the overlay: only the client's
  // own sound names are accepted, so no text can point the copy elsewhere.
  if (!is_sound_target(target)) return std::unexpected(fmt::format("Unknown sound target: {}", target));
  struct stat st {};
  auto source = open_picked_file(paths, audio_file, &st);
  if (!source) {
    if (source.error().missing()) return std::unexpected(fmt::format("Audio file not found: {}", audio_file.string()));
    return std::unexpected(mods_failure(source.error()));
  }
  // The folder first: a planted link is refused before ffmpeg runs at all.
  auto overlay = overlay_location(paths, true);
  if (!overlay) return std::unexpected(mods_failure(overlay.error()));
  const fs::path folder = overlay->rel / kSoundsFolder;
  if (auto made = overlay->dir.make_dirs(folder); !made) return std::unexpected(mods_failure(made.error()));

  std::expected<std::string, std::string> bytes;
  if (sound_extension(audio_file) != sound_extension(fs::path(target)) && platform::find_on_path("ffmpeg")) {
    bytes = convert_with_ffmpeg(std::move(*source), target, timeout);
  } else if (auto read = read_open_file(std::move(*source), st, audio_file)) {
    bytes = std::move(*read);
  } else {
    bytes = std::unexpected(mods_failure(read.error()));
  }
  if (!bytes) return std::unexpected(bytes.error());
  if (auto w = overlay->dir.write_file_atomic(folder / std::string(target), *bytes); !w) {
    return std::unexpected(mods_failure(w.error()));
  }
  return fmt::format("Installed custom sound -> {}/{} (relaunch Sober to hear).", kSoundsFolder, target);
}

std::expected<std::string, std::string> install_skybox(const sober::SoberPaths& paths, const fs::path& image_file) {
  auto decoded = decode_picked_image(paths, image_file, {});
  if (!decoded) return std::unexpected(fmt::format("Invalid skybox image: {}", decoded.error()));
  const platform::Image scaled = platform::resize_triangle(*decoded, kSkyboxSide, kSkyboxSide);
  const auto png = platform::encode_png(scaled);
  if (!png) return std::unexpected(fmt::format("Failed writing skybox face {}: {}", kSkyboxFaces.front(), png.error()));
  auto written = write_overlay_files(paths, kSkyFolder, kSkyboxFaces, *png, "", [](std::string_view face) {
    return fmt::format("Failed writing skybox face {}: ", face);
  });
  if (!written) return std::unexpected(written.error());
  return fmt::format("Installed custom skybox ({}) across all 6 faces in Sober asset_overlay.",
                     display_file_name(image_file));
}

std::expected<void, std::string> remove_overlay_file(const sober::SoberPaths& paths, const fs::path& path) {
  // Only what the listing named: a path below the overlay, removed as the
  // entry it is (a link goes, not what it points at).
  const fs::path rel = path.lexically_normal().lexically_relative(paths.asset_overlay.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return std::unexpected("Refusing to remove a file outside the asset overlay: " + path.string());
  }
  auto overlay = overlay_location(paths, false);
  if (!overlay) {
    if (overlay.error().refused()) return std::unexpected(overlay.error().text);
    return {};
  }
  // Like a file already gone, one that cannot be removed stays listed
  // without a word; only a refusal is worth a line.
  if (auto removed = overlay->dir.remove_file(overlay->rel / rel); !removed && removed.error().refused()) {
    return std::unexpected(removed.error().text);
  }
  return {};
}

std::expected<std::string, std::string> wipe_overlay(const sober::SoberPaths& paths,
                                                     const platform::RemoveLimits& limits) {
  // The overlay's own entries go; a link among them (the overlay folder
  // itself included) is removed, never followed.
  return remove_overlay_tree(paths, {}, limits, "Asset overlay directory is already clean.",
                             "Cleared entire Sober asset_overlay directory (all vanilla assets restored).");
}

}  // namespace kv::sober
