#pragma once
// Picture decoding for the background, on top of the shared image module.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

// The first `max_frames` composited frames of an animated GIF, each scaled to
// fit inside 1920 x 1080; none when the file does not decode as a GIF.
[[nodiscard]] std::optional<std::vector<DecodedGifFrame>> decode_gif_frames(const std::string& path,
                                                                            std::size_t max_frames);

}  // namespace kv::ui
