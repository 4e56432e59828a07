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

std::optional<std::vector<DecodedGifFrame>> decode_gif_frames(const std::string& path, std::size_t max_frames) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  auto frames = platform::decode_gif_frames(std::span<const std::uint8_t>(data, bytes->size()), max_frames);
  if (!frames) return std::nullopt;
  std::vector<DecodedGifFrame> out;
  out.reserve(frames->size());
  for (auto& f : *frames) {
    // Frames are held for the whole animation, so each is kept no larger
    // than a still picture would be.
    platform::Image fitted = fit_picture(std::move(f.image));
    out.push_back(DecodedGifFrame{std::move(fitted.pixels), fitted.width, fitted.height, f.delay_ms, 1});
  }
  return out;
}

}  // namespace kv::ui
