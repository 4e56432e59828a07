#include "ui/media/media.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <system_error>

#include "platform/files.h"
#include "platform/image.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/media/media_decode.h"

namespace kv::ui {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kImageExts[] = {"png", "jpg", "jpeg", "webp", "bmp", "gif"};
constexpr std::string_view kVideoExts[] = {"mp4", "mkv", "mov", "m4v", "avi", "webm"};

Pixels share(std::vector<std::uint8_t>&& bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

enum class ReadResult { full, ended, stopped };

// Reads exactly `n` bytes, giving up when the stream ends, fails or a stop
// is asked for: stopping never waits on ffmpeg, a stalled child cannot hold
// the GUI.
ReadResult read_frame(int fd, std::uint8_t* out, std::size_t n, const platform::ThreadStop& stop) {
  std::size_t got = 0;
  while (got < n) {
    if (stop.requested()) return ReadResult::stopped;
    pollfd pfd[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = ::poll(pfd, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadResult::ended;
    }
    if (pfd[0].revents == 0) continue;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      return ReadResult::ended;
    }
  }
  return ReadResult::full;
}

// Sleeps until `until`; false when a stop was asked for meanwhile.
bool sleep_unless_stopped(Clock::time_point until, const platform::ThreadStop& stop) {
  return !stop.wait_for(std::max<Clock::duration>(until - Clock::now(), Clock::duration::zero()));
}

std::string exit_reason(const platform::ExitStatus& st) {
  if (st.signal != 0) return "ffmpeg was ended by signal " + std::to_string(st.signal) + ".";
  if (st.code != 0) return "ffmpeg exited with status " + std::to_string(st.code) + ".";
  return "ffmpeg ended its output.";
}

void finish(VideoShared& shared, std::string reason) {
  {
    std::lock_guard lock(shared.mutex);
    shared.failure = std::move(reason);
  }
  shared.finished.store(true);
}

void video_worker_main(const std::shared_ptr<VideoShared>& shared, const std::string& path,
                       const platform::ThreadStop& stop) {
  platform::SpawnOptions opts;
  opts.in = platform::Stream::Null;
  opts.out = platform::Stream::Pipe;
  opts.err = platform::Stream::Null;
  auto child = platform::spawn_process(ffmpeg_video_argv(path), opts);
  if (!child) {
    finish(*shared, "ffmpeg could not be started: " + child.error());
    return;
  }

  auto reference = Clock::now();
  std::uint64_t sequence = 1;
  const int fd = child->stdout_fd.get();
  bool ended = false;
  while (!stop.requested()) {
    if (shared->paused.load()) {
      (void)sleep_unless_stopped(Clock::now() + std::chrono::milliseconds(30), stop);
      reference = Clock::now();
      continue;
    }
    std::vector<std::uint8_t> frame(kVideoFrameBytes);
    const ReadResult got = read_frame(fd, frame.data(), frame.size(), stop);
    if (got == ReadResult::stopped) break;
    if (got == ReadResult::ended) {
      ended = true;
      break;
    }
    const float luma = frame_luma(frame);
    {
      std::lock_guard lock(shared->mutex);
      shared->slot = VideoShared::Slot{share(std::move(frame)), sequence, luma};
    }
    const PaceStep step = pace_video(reference, video_frame_interval(shared->speed_percent.load()), Clock::now());
    if (step.sleep_until && !sleep_unless_stopped(*step.sleep_until, stop)) break;
    reference = step.reference;
    ++sequence;
  }
  if (ended) {
    // The output closed: ffmpeg is exiting (or has); give it a moment to say how.
    const platform::ExitStatus st = child->wait(std::chrono::milliseconds(500));
    finish(*shared, st.timed_out ? std::string("ffmpeg ended its output.") : exit_reason(st));
    return;
  }
  child->signal(SIGKILL);
  (void)child->wait();
}

}  // namespace

std::optional<std::string> media_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == ".." ) return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return platform::ascii_lower(std::string_view(name).substr(dot + 1));
}

bool is_video(const fs::path& path) {
  const auto ext = media_extension(path);
  return ext && std::ranges::find(kVideoExts, *ext) != std::end(kVideoExts);
}

bool is_accepted_media(const fs::path& path) {
  const auto ext = media_extension(path);
  return ext && (std::ranges::find(kImageExts, *ext) != std::end(kImageExts) ||
                 std::ranges::find(kVideoExts, *ext) != std::end(kVideoExts));
}

float frame_luma(const std::uint8_t* rgba, std::size_t n) {
  if (n < 4) return 0.14f;
  std::size_t step = n / 2048 + (n < 2048 ? 1 : 0);
  const std::size_t pixels = n / 4;
  const std::size_t samples = (pixels - 1) / step + 1;
  double sum = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint8_t* p = rgba + i * step * 4;
    sum += 0.2126 * p[0] / 255.0 + 0.7152 * p[1] / 255.0 + 0.0722 * p[2] / 255.0;
  }
  return static_cast<float>(std::clamp(sum / static_cast<double>(samples), 0.0, 1.0));
}

std::chrono::milliseconds gif_delay(std::uint32_t num, std::uint32_t den) {
  if (den == 0) return std::chrono::milliseconds(50);
  const std::uint64_t ms = std::uint64_t{num} / den;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 16, 500));
}

Size2 fit_inside_limit(std::uint32_t w, std::uint32_t h) {
  if (w <= kMaxPictureWidth && h <= kMaxPictureHeight) return {w, h};
  const platform::Size s = platform::fit_within(w, h, kMaxPictureWidth, kMaxPictureHeight);
  return {s.width, s.height};
}

std::chrono::nanoseconds video_frame_interval(std::uint32_t speed_percent) {
  const double m = std::clamp<std::uint32_t>(speed_percent, 25, 200);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / ((m / 100.0) * 30.0)));
}

PaceStep pace_video(Clock::time_point reference, std::chrono::nanoseconds interval, Clock::time_point now) {
  // A deadline farther ahead than the usual slack only happens at the
  // slowest speed (133 ms a frame); sleeping to it there as well keeps that
  // speed a steady 7.5 frames a second instead of following ffmpeg's pace.
  const auto deadline = reference + interval;
  if (now <= deadline) return {deadline, deadline};
  if (now - deadline > std::chrono::milliseconds(150)) return {std::nullopt, now};
  return {std::nullopt, deadline};  // a little late: catch up
}

std::string ffmpeg_file_input(const std::string& path) {
  // ffmpeg takes a name like "proto:clip.mp4" for a URL of that protocol and
  // one that starts with '-' for an option. An absolute path is neither, and
  // the "file:" before it names the protocol outright, so the name is read as
  // a file even where no absolute path can be made (no working folder).
  std::error_code ec;
  fs::path input = fs::absolute(fs::path(path), ec);
  if (ec || input.empty()) input = path;
  return "file:" + input.string();
}

std::vector<std::string> ffmpeg_video_argv(const std::string& path) {
  const std::string w = std::to_string(kVideoWidth), h = std::to_string(kVideoHeight);
  const std::string filter =
      "scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h + ",fps=30";
  // A video file can be a playlist naming other inputs (HLS, concat): only
  // local files, and the pipe we read from, may be opened.
  return {"ffmpeg", "-loglevel", "error", "-protocol_whitelist", "file,pipe", "-stream_loop", "-1",
          "-i", ffmpeg_file_input(path), "-an", "-vf", filter, "-pix_fmt", "rgba", "-f", "rawvideo", "-"};
}

void clear_media(MediaState& media) {
  media.video.reset();  // stops and joins the worker
  media.gif.reset();
  media.still.reset();
  media.kind = config::BgKind::atmospheric;
}

std::string video_failure_text(std::string_view reason) {
  return "The video could not be played: " + std::string(reason);
}

bool note_video_failure(MediaState& media) {
  if (!media.video || !media.video->shared->finished.load()) return false;
  std::optional<std::string> reason;
  {
    std::lock_guard lock(media.video->shared->mutex);
    reason.swap(media.video->shared->failure);
  }
  if (!reason) return false;
  media.error = video_failure_text(*reason);
  return true;
}

// Everything below decodes or checks the new file before the current
// background is dropped, so a file that cannot be shown leaves the current
// one playing.
std::expected<config::BgKind, std::string> load_media(MediaState& media, const std::string& path, bool paused,
                                                      float speed) {
  if (is_video(path)) {
    if (!platform::find_on_path("ffmpeg")) {
      std::string err = "ffmpeg not found in PATH \u2014 install ffmpeg for looping video backgrounds.";
      media.error = err;
      return std::unexpected(err);
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), R_OK) != 0)
      return std::unexpected("File not found: " + path);
    auto worker = std::make_unique<VideoWorker>();
    worker->shared = std::make_shared<VideoShared>();
    worker->shared->paused.store(paused);
    worker->shared->speed_percent.store(static_cast<std::uint32_t>(std::lround(std::max(speed, 0.0f) * 100.0f)));
    auto thread = platform::OwnedThread::start(
        "kv-video-bg", [shared = worker->shared, path](const platform::ThreadStop& stop) {
          video_worker_main(shared, path, stop);
        });
    if (!thread) return std::unexpected("Failed spawning video worker: " + thread.error());
    worker->thread = std::move(*thread);
    clear_media(media);
    media.error.reset();
    media.video = std::move(worker);
    media.kind = config::BgKind::video;
    media.path = path;
    return media.kind;
  }

  // Only a regular file is read: opening a FIFO named like a picture waits
  // for a writer that may never come. (A missing one fails in the decoder.)
  if (std::error_code ec; fs::exists(path, ec) && !fs::is_regular_file(path, ec))
    return std::unexpected("File not found: " + path);

  if (media_extension(path) == "gif") {
    // An animation needs a second frame; the stream then starts again so
    // that the first is shown first.
    std::optional<platform::GifStream> stream = open_gif(path, media.gif_frame_budget);
    std::optional<DecodedGifFrame> first;
    if (stream && next_gif_frame(*stream) && next_gif_frame(*stream)) {
      stream->rewind();
      first = next_gif_frame(*stream);
    }
    if (first) {
      const float luma = frame_luma(first->rgba);
      clear_media(media);
      media.error.reset();
      media.luma = luma;
      ++media.generation;
      media.still = BackgroundFrame{share(std::move(first->rgba)), media.generation, first->width, first->height, luma};
      media.gif = GifPlayback{std::move(*stream), gif_delay(first->delay_num, first->delay_den)};
      media.gif_index = 0;
      media.gif_switched_at = Clock::now();
      media.kind = config::BgKind::image;
      media.path = path;
      return media.kind;
    }
  }

  auto still = decode_still(path);
  if (!still) return std::unexpected("Failed decoding image " + path + ": " + still.error());
  clear_media(media);
  media.error.reset();
  const float luma = frame_luma(still->rgba);
  ++media.generation;
  media.still = BackgroundFrame{share(std::move(still->rgba)), media.generation, still->width, still->height, luma};
  media.luma = luma;
  media.kind = config::BgKind::image;
  media.path = path;
  return media.kind;
}

std::optional<BackgroundFrame> next_frame(MediaState& media) {
  if (media.video) {
    std::optional<VideoShared::Slot> taken;
    {
      std::lock_guard lock(media.video->shared->mutex);
      taken.swap(media.video->shared->slot);
    }
    if (!taken) {
      (void)note_video_failure(media);
      return std::nullopt;
    }
    // Video frames draw from the same counter as pictures: the renderer
    // uploads by generation, and a worker's own sequence restarts at 1.
    media.luma = taken->luma;
    ++media.generation;
    media.last_handed_out = media.generation;
    return BackgroundFrame{std::move(taken->pixels), media.generation, kVideoWidth, kVideoHeight, taken->luma};
  }
  if (media.gif) {
    const auto now = Clock::now();
    if (now - media.gif_switched_at >= media.gif->delay) {
      std::optional<DecodedGifFrame> f;
      // The animation loops after its last frame, or after kMaxGifFrames.
      if (media.gif_index + 1 < kMaxGifFrames) f = next_gif_frame(media.gif->stream);
      if (f) {
        ++media.gif_index;
      } else {
        media.gif->stream.rewind();
        f = next_gif_frame(media.gif->stream);
        media.gif_index = 0;
      }
      media.gif_switched_at = now;
      if (f) {
        media.gif->delay = gif_delay(f->delay_num, f->delay_den);
        media.luma = frame_luma(f->rgba);
        ++media.generation;
        media.last_handed_out = media.generation;
        media.still = BackgroundFrame{share(std::move(f->rgba)), media.generation, f->width, f->height, media.luma};
        return media.still;
      }
    }
  }
  if (media.still && media.still->generation != media.last_handed_out) {
    media.last_handed_out = media.still->generation;
    return media.still;
  }
  return std::nullopt;
}

void set_video_controls(MediaState& media, bool paused, float speed) {
  if (!media.video) return;
  media.video->shared->paused.store(paused);
  media.video->shared->speed_percent.store(
      static_cast<std::uint32_t>(std::lround(std::clamp(speed, 0.25f, 2.0f) * 100.0f)));
}

}  // namespace kv::ui
