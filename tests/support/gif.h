#pragma once

// Image bytes for the image and crosshair tests: a string's bytes as a span,
// and GIFs built by hand.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kv::test {

inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A GIF built by hand: a 4-colour global palette and frames given as
// rectangles of palette indices. Every pixel is coded as a literal after a
// clear code, which keeps the LZW code width at 3 bits.
struct GifFrameSpec {
  std::uint16_t left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;
  std::uint16_t delay_cs = 0;
  std::optional<std::uint8_t> transparent;
};

inline std::string make_gif(std::uint16_t width, std::uint16_t height, const std::array<std::uint32_t, 4>& palette,
                            const std::vector<GifFrameSpec>& frames) {
  std::string out = "GIF89a";
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  u16(width);
  u16(height);
  out += std::string("\x81\x00\x00", 3);
  for (std::uint32_t rgb : palette) {
    out.push_back(static_cast<char>((rgb >> 16) & 0xFF));
    out.push_back(static_cast<char>((rgb >> 8) & 0xFF));
    out.push_back(static_cast<char>(rgb & 0xFF));
  }
  for (const auto& f : frames) {
    out += std::string("\x21\xF9\x04", 3);
    out.push_back(static_cast<char>((1 << 2) | (f.transparent ? 1 : 0)));
    u16(f.delay_cs);
    out.push_back(static_cast<char>(f.transparent.value_or(0)));
    out.push_back('\0');
    out.push_back('\x2C');
    u16(f.left);
    u16(f.top);
    u16(f.width);
    u16(f.height);
    out.push_back('\0');
    out.push_back('\x02');
    std::vector<std::uint8_t> codes;
    for (std::uint8_t i : f.indices) {
      codes.push_back(4);
      codes.push_back(i);
    }
    codes.push_back(5);
    std::string data;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t c : codes) {
      acc |= static_cast<std::uint32_t>(c) << bits;
      bits += 3;
      while (bits >= 8) {
        data.push_back(static_cast<char>(acc & 0xFF));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) data.push_back(static_cast<char>(acc & 0xFF));
    for (std::size_t i = 0; i < data.size(); i += 255) {
      const std::size_t n = std::min<std::size_t>(255, data.size() - i);
      out.push_back(static_cast<char>(n));
      out += data.substr(i, n);
    }
    out.push_back('\0');
  }
  out.push_back('\x3B');
  return out;
}

}  // namespace kv::test
