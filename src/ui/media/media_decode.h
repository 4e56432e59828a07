#pragma once
// Picture decoding for the background, on top of the shared image module.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"

namespace kv::ui {

struct DecodedPicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct DecodedGifFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
  std::uint32_t delay_num = 0, delay_den = 1;
};

// A still picture as RGBA8, scaled (bilinear) to fit inside 1920 x 1080.
[[nodiscard]] std::expected<DecodedPicture, std::string> decode_still(const std::string& path);

// An animated GIF read from `path`, ready to decode frame by frame; none when
// the file cannot be read or is not a GIF whose frames fit `max_frame_bytes`.
[[nodiscard]] std::optional<platform::GifStream> open_gif(const std::string& path, std::uint64_t max_frame_bytes);

// The stream's next composited frame scaled to fit inside 1920 x 1080; none
// after the last one.
[[nodiscard]] std::optional<DecodedGifFrame> next_gif_frame(platform::GifStream& stream);

}  // namespace kv::ui
