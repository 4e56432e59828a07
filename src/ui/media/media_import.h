#pragma once
// Importing a background file in two steps: the slow one (checks, the copy
// into the gallery folder, the decode or the video worker's start) touches
// nothing the window holds and may run on a worker; the short one adopts the
// result into the window's media and records it in the configuration.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "config/app_config.h"
#include "ui/media/media.h"

namespace kv::ui {

// What staging takes from the window's state, copied before it starts.
struct ImportSettings {
  std::filesystem::path gallery_dir;
  bool video_paused = false;
  float video_speed = 1.0f;
  std::uint64_t gif_frame_budget = platform::kMaxDecodedBytes;
};

// The gallery folder under the configuration folder, and the rest from
// `media` and `config`.
[[nodiscard]] ImportSettings import_settings(const MediaState& media, const config::AppConfig& config);

// A file made ready to show but not shown yet.
struct StagedImport {
  std::expected<config::BgKind, std::string> kind;  // image or video, or why it failed
  std::string path;                                 // the file loaded: its gallery copy or the source
  // What was decoded (or the started video worker); after a failure only
  // its error text counts.
  MediaState media;
};

// Checks `source` (only a regular file is read, so a FIFO or a device named
// like a picture cannot block), copies it into the gallery folder and loads
// it into a media state of its own.
[[nodiscard]] StagedImport stage_import(const std::filesystem::path& source, const ImportSettings& settings);

// On the thread that owns `media` and `config`: shows the staged file in
// place of the current background and records it as the background and at
// the front of the gallery (the caller saves the configuration). A failed
// import leaves both as they were (bar the media error text that a missing
// ffmpeg leaves).
std::expected<config::BgKind, std::string> adopt_import(StagedImport staged, MediaState& media,
                                                        config::AppConfig& config);

// Both steps at once (nothing saved).
[[nodiscard]] std::expected<config::BgKind, std::string> import_media(const std::filesystem::path& source,
                                                                      MediaState& media, config::AppConfig& config,
                                                                      const std::filesystem::path& gallery_dir);
[[nodiscard]] std::expected<config::BgKind, std::string> import_media(const std::filesystem::path& source,
                                                                      MediaState& media, config::AppConfig& config);

}  // namespace kv::ui
