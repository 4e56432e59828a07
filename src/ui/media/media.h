#pragma once
// Background media: still images, animated GIFs and looping videos decoded by
// an outside ffmpeg on a worker thread, turned into RGBA8 frames for the
// glass renderer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "platform/image.h"
#include "platform/owned_thread.h"

namespace kv::ui {

using Pixels = std::shared_ptr<const std::vector<std::uint8_t>>;

// A picture handed to the renderer: shared read-only RGBA8 rows top to bottom.
struct BackgroundFrame {
  Pixels pixels;
  std::uint64_t generation = 0;
  std::uint32_t width = 0, height = 0;
  float luma = 0.14f;
};

inline constexpr std::uint32_t kVideoWidth = 1397;
inline constexpr std::uint32_t kVideoHeight = 761;
inline constexpr std::size_t kVideoFrameBytes = std::size_t{kVideoWidth} * kVideoHeight * 4;
inline constexpr std::uint32_t kMaxPictureWidth = 1920;
inline constexpr std::uint32_t kMaxPictureHeight = 1080;
inline constexpr std::size_t kMaxGifFrames = 180;

// State shared with the "kv-video-bg" worker.
struct VideoShared {
  struct Slot {
    Pixels pixels;
    std::uint64_t sequence = 0;
    float luma = 0.14f;
  };
  std::mutex mutex;
  std::optional<Slot> slot;
  std::atomic<bool> paused{false};
  std::atomic<std::uint32_t> speed_percent{100};
  // Set by the worker when it ended on its own (ffmpeg could not start,
  // failed or closed its output); `failure` then says why.
  std::atomic<bool> finished{false};
  std::optional<std::string> failure;  // under `mutex`
};

// Dropping it stops and joins the worker (which kills its ffmpeg).
struct VideoWorker {
  std::shared_ptr<VideoShared> shared;
  platform::OwnedThread thread;
};

// An animated GIF being shown: frames are decoded as they fall due, so a long
// animation holds no more than the frame on screen and the decoder's own.
struct GifPlayback {
  platform::GifStream stream;
  std::chrono::milliseconds delay{50};  // of the frame on screen
};

struct MediaState {
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::optional<GifPlayback> gif;
  std::size_t gif_index = 0;
  std::chrono::steady_clock::time_point gif_switched_at{};
  std::optional<BackgroundFrame> still;
  std::unique_ptr<VideoWorker> video;
  std::uint64_t generation = 0;
  std::uint64_t last_handed_out = 0;
  float luma = 0.14f;
  config::BgKind kind = config::BgKind::atmospheric;  // atmospheric while nothing is shown; image is still or GIF

  // A worker whose ffmpeg ended no longer counts: nothing more will arrive.
  [[nodiscard]] bool video_running() const { return video != nullptr && !video->shared->finished.load(); }
  [[nodiscard]] bool gif_shown() const { return gif.has_value(); }
  // Largest single GIF frame accepted, in decoded bytes.
  std::uint64_t gif_frame_budget = platform::kMaxDecodedBytes;
};

// ---- pure rules -------------------------------------------------------------
// The lower-cased extension, none for "..", ".png" and names without a dot.
[[nodiscard]] std::optional<std::string> media_extension(const std::filesystem::path& path);
[[nodiscard]] bool is_video(const std::filesystem::path& path);
[[nodiscard]] bool is_accepted_media(const std::filesystem::path& path);
// Average brightness of about 512 sampled pixels; 0.14 below one pixel.
[[nodiscard]] float frame_luma(const std::uint8_t* rgba, std::size_t n);
[[nodiscard]] inline float frame_luma(const std::vector<std::uint8_t>& rgba) { return frame_luma(rgba.data(), rgba.size()); }
// A GIF frame's delay: num/den whole milliseconds within 16..500; 50 for den 0.
[[nodiscard]] std::chrono::milliseconds gif_delay(std::uint32_t num, std::uint32_t den);
// The size that fits inside 1920 x 1080 keeping the aspect ratio (unchanged
// when it already fits).
struct Size2 {
  std::uint32_t w = 0, h = 0;
  bool operator==(const Size2&) const = default;
};
[[nodiscard]] Size2 fit_inside_limit(std::uint32_t w, std::uint32_t h);
// The worker's frame interval at a speed (percent, limited to 25..200).
[[nodiscard]] std::chrono::nanoseconds video_frame_interval(std::uint32_t speed_percent);
// The input argument naming the local file `path` to ffmpeg: "file:" and the
// absolute path, never a URL of another protocol or an option.
[[nodiscard]] std::string ffmpeg_file_input(const std::string& path);
[[nodiscard]] std::vector<std::string> ffmpeg_video_argv(const std::string& path);
// One pacing decision of the video worker after a frame was published.
struct PaceStep {
  std::optional<std::chrono::steady_clock::time_point> sleep_until;
  std::chrono::steady_clock::time_point reference;
};
[[nodiscard]] PaceStep pace_video(std::chrono::steady_clock::time_point reference, std::chrono::nanoseconds interval,
                                  std::chrono::steady_clock::time_point now);

// ---- operations -------------------------------------------------------------
[[nodiscard]] std::expected<config::BgKind, std::string> load_media(MediaState& media, const std::string& path,
                                                                    bool paused, float speed);
void clear_media(MediaState& media);
// When the video worker has ended on its own, puts its reason into the media
// error text (once). Returns whether it did.
bool note_video_failure(MediaState& media);
// The message shown when ffmpeg could not play a video.
[[nodiscard]] std::string video_failure_text(std::string_view reason);
[[nodiscard]] std::optional<BackgroundFrame> next_frame(MediaState& media);
void set_video_controls(MediaState& media, bool paused, float speed);
[[nodiscard]] std::optional<std::string> pick_media_file();

}  // namespace kv::ui
