// GIF frame decoding for animated backgrounds: every frame is RGBA at the
// logical screen size, and the frames together stay within the limit.
#include "fuzz_input.h"
#include "platform/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kLimit = 8u << 20;
  auto frames = kv::platform::decode_gif_frames(std::span<const std::uint8_t>(data, size), 16, kLimit);
  if (!frames) return 0;
  std::uint64_t total = 0;
  for (const auto& frame : *frames) {
    const auto& img = frame.image;
    if (img.channels != kv::platform::Channels::rgba || img.bit_depth != 8) kv::fuzz::fail("frame is not RGBA8");
    if (img.pixels.size() != img.row_bytes() * img.height) kv::fuzz::fail("frame buffer size does not match");
    if (img.width != frames->front().image.width || img.height != frames->front().image.height) {
      kv::fuzz::fail("frames differ in size");
    }
    total += img.pixels.size();
  }
  if (total > kLimit) kv::fuzz::fail("frames exceed the limit: " + std::to_string(total));
  return 0;
}
