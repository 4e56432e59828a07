/*
 * Turns picture files into RGBA8 pixels within the display limit, either a whole still at once or
 * GIF frames pulled one by one from an open stream, with both paths ending in the same
 * convert-and-shrink step.
 */
#include "ui/media/media_decode.h"

#include <span>

#include "platform/files.h"
#include "platform/image.h"
#include "ui/media/media.h"

namespace kv::ui {

namespace {

// RGBA8 within 1920 x 1080, shrunk (bilinear) when larger.
platform::Image fit_picture(platform::Image img) {
  img = platform::to_rgba8(img);
  const Size2 fit = fit_inside_limit(img.width, img.height);
  if (fit.w != img.width || fit.h != img.height) img = platform::resize_triangle(img, fit.w, fit.h);
  return img;
}

}  // namespace

std::expected<DecodedPicture, std::string> decode_still(const std::string& path) {
  platform::DecodeOptions opts;
  opts.channels = platform::Channels::rgba;
  opts.force_8bit = true;
  auto img = platform::decode_image_file(path, opts);
  if (!img) return std::unexpected(img.error());
  platform::Image fitted = fit_picture(std::move(*img));
  return DecodedPicture{std::move(fitted.pixels), fitted.width, fitted.height};
}

std::optional<platform::GifStream> open_gif(const std::string& path, std::uint64_t max_frame_bytes) {
  auto bytes = platform::read_file(path);
  // No reason is passed on: load_media answers an empty result by trying decode_still on the same
  // path.
  if (!bytes) return std::nullopt;
  auto stream = platform::GifStream::open(std::move(*bytes), max_frame_bytes);
  if (!stream) return std::nullopt;
  return std::move(*stream);
}

std::optional<DecodedGifFrame> next_gif_frame(platform::GifStream& stream) {
  auto f = stream.next();
  // On an empty result next_frame rewinds the stream and asks once more, which restarts the loop.
  if (!f) return std::nullopt;
  // Shown like a still picture: no larger than one would be.
  platform::Image fitted = fit_picture(std::move(f->image));
  // Milliseconds over 1: gif_delay keeps 40/1 as 40 ms but raises 0/1 to 16.
  return DecodedGifFrame{std::move(fitted.pixels), fitted.width, fitted.height, f->delay_ms, 1};
}

}  // namespace kv::ui
