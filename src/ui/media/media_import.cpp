#include "ui/media/media_import.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kv::ui {

namespace fs = std::filesystem;

namespace {

// The file to load for `source`: its copy in the gallery folder, or the
// source itself when it already lies there or cannot be copied.
std::expected<fs::path, std::string> gallery_file(const fs::path& source, const fs::path& gallery_dir) {
  std::error_code ec;
  (void)fs::status(source, ec);
  if (ec || !fs::exists(source, ec)) return std::unexpected("File not found: " + source.string());
  if (!is_accepted_media(source))
    return std::unexpected(std::string("Unsupported format. Use PNG, JPG, WEBP, BMP, GIF, MP4, WEBM, MKV, or MOV."));
  // Opening a FIFO waits for a writer that may never come, and a device or a
  // folder is no picture either.
  if (!fs::is_regular_file(source, ec)) return std::unexpected("File not found: " + source.string());

  fs::create_directories(gallery_dir, ec);
  if (ec) return source;
  const fs::path canon_dir = fs::weakly_canonical(gallery_dir, ec);
  const fs::path canon_parent = fs::weakly_canonical(fs::absolute(source).parent_path(), ec);
  if (!ec && canon_parent == canon_dir) return source;
  const fs::path name = source.filename().empty() ? fs::path("wallpaper.png") : source.filename();
  const fs::path target = gallery_dir / name;
  std::error_code e1, e2;
  const auto tsize = fs::file_size(target, e1);
  const auto ssize = fs::file_size(source, e2);
  if (!e1 && !e2 && tsize == ssize) return target;
  std::error_code ce;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ce);
  return ce ? source : target;
}

}  // namespace

ImportSettings import_settings(const MediaState& media, const config::AppConfig& config) {
  return ImportSettings{.gallery_dir = config::config_dir() / "backgrounds",
                        .video_paused = config.video_paused,
                        .video_speed = config.video_speed,
                        .gif_frame_budget = media.gif_frame_budget};
}

StagedImport stage_import(const fs::path& source, const ImportSettings& settings) {
  StagedImport staged;
  staged.media.gif_frame_budget = settings.gif_frame_budget;
  const auto chosen = gallery_file(source, settings.gallery_dir);
  if (!chosen) {
    staged.kind = std::unexpected(chosen.error());
    return staged;
  }
  staged.path = chosen->string();
  staged.kind = load_media(staged.media, staged.path, settings.video_paused, settings.video_speed);
  return staged;
}

std::expected<config::BgKind, std::string> adopt_import(StagedImport staged, MediaState& media,
                                                        config::AppConfig& config) {
  MediaState& next = staged.media;
  if (!staged.kind) {
    if (next.error) media.error = std::move(next.error);
    return std::unexpected(std::move(staged.kind).error());
  }

  // The renderer uploads a frame only when its generation differs from the
  // last one it took, and the staged state counted from zero: its frames
  // count on from the current background's. What was last handed out stays,
  // so the new picture is handed out once.
  const std::uint64_t base = media.generation;
  clear_media(media);
  media.path = std::move(next.path);
  media.error.reset();
  media.gif = std::move(next.gif);
  media.gif_index = next.gif_index;
  // The first GIF frame keeps its whole delay from now, when it is shown.
  media.gif_switched_at = std::chrono::steady_clock::now();
  media.still = std::move(next.still);
  if (media.still) media.still->generation += base;
  media.video = std::move(next.video);
  media.generation = base + next.generation;
  media.luma = next.luma;
  media.kind = next.kind;
  // The controls may have changed while the worker staged the video.
  if (media.video) set_video_controls(media, config.video_paused, config.video_speed);

  config.bg_kind = *staged.kind;
  config.bg_path = staged.path;
  auto& gallery = config.bg_gallery;
  if (std::ranges::find(gallery, config.bg_path) == gallery.end()) {
    gallery.insert(gallery.begin(), config.bg_path);
    if (gallery.size() > config::kMaxGalleryEntries) gallery.resize(config::kMaxGalleryEntries);
  }
  return *staged.kind;
}

std::expected<config::BgKind, std::string> import_media(const fs::path& source, MediaState& media,
                                                        config::AppConfig& config, const fs::path& gallery_dir) {
  ImportSettings settings = import_settings(media, config);
  settings.gallery_dir = gallery_dir;
  return adopt_import(stage_import(source, settings), media, config);
}

std::expected<config::BgKind, std::string> import_media(const fs::path& source, MediaState& media,
                                                        config::AppConfig& config) {
  return adopt_import(stage_import(source, import_settings(media, config)), media, config);
}

}  // namespace kv::ui
