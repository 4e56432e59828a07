#pragma once

// Still pictures in memory: decoding (PNG, JPEG, BMP, GIF, WebP), PNG
// encoding, layout conversion and resampling. Everything here is pure apart
// from the *_file helpers, which only read the file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// Decoding refuses pictures whose decoded pixels would take more than this,
// judged from the header before any pixel is decoded.
inline constexpr std::uint64_t kMaxDecodedBytes = 256ull << 20;

enum class ImageFormat : std::uint8_t { png, jpeg, bmp, gif, webp };

// Samples per pixel: grey, grey + alpha, RGB, RGBA.
enum class Channels : std::uint8_t { grey = 1, grey_alpha = 2, rgb = 3, rgba = 4 };

// A picture, rows top to bottom, pixels tightly packed. With 16-bit depth each
// sample is a std::uint16_t in the machine's byte order.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Channels channels = Channels::rgba;
  std::uint8_t bit_depth = 8;  // 8 or 16
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::size_t channel_count() const noexcept { return static_cast<std::size_t>(channels); }
  [[nodiscard]] std::size_t bytes_per_sample() const noexcept { return bit_depth == 16 ? 2 : 1; }
  [[nodiscard]] std::size_t bytes_per_pixel() const noexcept { return channel_count() * bytes_per_sample(); }
  [[nodiscard]] std::size_t row_bytes() const noexcept { return width * bytes_per_pixel(); }
  [[nodiscard]] bool empty() const noexcept { return width == 0 || height == 0; }
  // Sample `c` of pixel (x, y), whatever the depth.
  [[nodiscard]] std::uint16_t sample(std::uint32_t x, std::uint32_t y, std::size_t c) const noexcept;
  void set_sample(std::uint32_t x, std::uint32_t y, std::size_t c, std::uint16_t v) noexcept;

  // A zeroed picture of the given layout.
  [[nodiscard]] static Image blank(std::uint32_t width, std::uint32_t height, Channels channels,
                                   std::uint8_t bit_depth = 8);
  bool operator==(const Image&) const = default;
};

// What the header says, before decoding.
struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 8;  // 16 only for 16-bit PNGs
};

struct DecodeOptions {
  // Convert to this layout while decoding (none: keep the file's own).
  std::optional<Channels> channels;
  // Reduce 16-bit pictures to 8 bits.
  bool force_8bit = false;
  std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
};

// The format named by a file's extension (ASCII case ignored): png, jpg/jpeg,
// bmp, gif, webp. None for anything else.
[[nodiscard]] std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

[[nodiscard]] std::string_view format_name(ImageFormat format) noexcept;

// The header of `bytes` read as `format` (the bytes must really be that format).
[[nodiscard]] std::expected<ImageInfo, std::string> probe_image(std::span<const std::uint8_t> bytes,
                                                                ImageFormat format);

// Decodes `bytes` as `format`. 16-bit PNGs stay 16-bit unless force_8bit;
// every other format decodes to 8 bits. A GIF gives its first frame. The error
// is a plain reason, e.g. "image is 70000 × 70000 pixels, which would need
// 18692 MiB decoded (the limit is 256 MiB)".
[[nodiscard]] std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                             ImageFormat format,
                                                             const DecodeOptions& options = {});

// Reads and decodes a file, the format taken from its extension. A file that
// cannot be read gives the system's reason.
[[nodiscard]] std::expected<Image, std::string> decode_image_file(const std::filesystem::path& path,
                                                                  const DecodeOptions& options = {});

// One frame of an animated GIF, composited onto the full logical screen.
struct GifFrame {
  Image image;               // RGBA, 8 bits, the GIF's logical size
  std::uint32_t delay_ms = 0;  // as stored in the file (hundredths of a second × 10)
};

// An animated GIF decoded one frame at a time. Whatever the length of the
// animation it holds only the file, the frame being composited and the two
// frames before it ("restore to previous" disposal reads two frames back).
class GifStream {
 public:
  // Fails when the data is not a GIF or one frame alone would exceed
  // max_frame_bytes.
  [[nodiscard]] static std::expected<GifStream, std::string> open(std::string bytes,
                                                                  std::uint64_t max_frame_bytes = kMaxDecodedBytes);
  GifStream(GifStream&&) noexcept;
  GifStream& operator=(GifStream&&) noexcept;
  ~GifStream();

  // The next frame; none after the last one (or at data that does not decode).
  [[nodiscard]] std::optional<GifFrame> next();
  // Starts again at the first frame.
  void rewind();
  // RGBA bytes of one composited frame.
  [[nodiscard]] std::uint64_t frame_bytes() const;
  // Decoded bytes held between calls (the file itself not counted).
  [[nodiscard]] std::uint64_t held_bytes() const;

 private:
  struct State;
  explicit GifStream(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Decodes up to `max_frames` frames of a GIF. Decoding stops early (keeping
// the frames so far) once the frames together would exceed max_decoded_bytes;
// a single frame above it is an error.
[[nodiscard]] std::expected<std::vector<GifFrame>, std::string> decode_gif_frames(
    std::span<const std::uint8_t> bytes, std::size_t max_frames,
    std::uint64_t max_decoded_bytes = kMaxDecodedBytes);

// The same for a file; a file that cannot be read gives the system's reason.
[[nodiscard]] std::expected<std::vector<GifFrame>, std::string> decode_gif_file(
    const std::filesystem::path& path, std::size_t max_frames, std::uint64_t max_decoded_bytes = kMaxDecodedBytes);

// PNG encoding of any layout at 8 or 16 bits.
[[nodiscard]] std::expected<std::string, std::string> encode_png(const Image& image);

// The same picture in another layout and/or depth (grey is replicated into
// colour, colour is reduced with Rec. 709 weights, missing alpha is opaque;
// depth changes scale by 257).
[[nodiscard]] Image convert_image(const Image& image, Channels channels, std::uint8_t bit_depth);
[[nodiscard]] inline Image to_rgba8(const Image& image) { return convert_image(image, Channels::rgba, 8); }

// Resampling to exactly width × height, layout and depth kept. Both work on
// the stored values as they are (no gamma, no alpha premultiplication).
// Triangle (bilinear, widened when shrinking) through stb_image_resize:
[[nodiscard]] Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height);
// Lanczos with radius 3, separable, widened when shrinking:
[[nodiscard]] Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
// The largest size of the picture's aspect that fits in max_width × max_height,
// each side rounded and at least 1 (may grow a smaller picture).
[[nodiscard]] Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                              std::uint32_t max_height) noexcept;

}  // namespace kv::platform
