/*
 * Turns PNG, JPEG, BMP, GIF and WebP bytes into packed pixel buffers, and converts, resizes and
 * PNG-encodes such buffers. Decoding runs from a signature check through a header probe to a size
 * limit, and only then does a decoder allocate pixels: libwebp for WebP, stb for the rest. GIF
 * animation keeps stb's decoder state between calls, so frames come out one at a time and in
 * order; the decoder that collects many frames is a loop over that stream. Failures to decode or
 * encode come back as message text.
 */
#include "platform/image.h"

#include <fmt/format.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include "platform/files.h"
#include "platform/text.h"

// The stb implementations live in this file only, and stay private to it so
// they can never clash with another copy linked into the program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#include <stb_image.h>
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb_image_resize.h>
#pragma GCC diagnostic pop

namespace kv::platform {
namespace {

bool matches_signature(std::span<const std::uint8_t> b, ImageFormat format) {
  // The length test comes before memcmp, so data shorter than the signature, even empty data,
  // simply does not match.
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
  };
  switch (format) {
    case ImageFormat::png: return starts("\x89PNG\r\n\x1a\n");
    case ImageFormat::jpeg: return starts("\xFF\xD8\xFF");
    case ImageFormat::bmp: return starts("BM");
    case ImageFormat::gif: return starts("GIF87a") || starts("GIF89a");
    // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so the two tags are
    // compared separately.
    case ImageFormat::webp: return starts("RIFF") && starts("WEBP", 8);
  }
  return false;
}

// These readers do no bounds check; the caller makes sure the bytes exist. Widening to 32 bits
// before the shifts keeps a high top byte out of the sign bit: the bytes 00 00 01 02 give 258
// through be32.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }

// Width, height (and depth for PNG) from the header of a stb-decoded format.
bool read_header_size(std::span<const std::uint8_t> b, ImageFormat format, ImageInfo& info) {
  const std::uint8_t* p = b.data();
  switch (format) {
    case ImageFormat::png:
      // The last byte read is p[24]: 8 signature bytes, 4 of chunk length, 4 of chunk type, 4 each
      // for width and height, then the depth. That makes 25 bytes.
      if (b.size() < 25 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
      info.width = be32(p + 16);
      info.height = be32(p + 20);
      // Depths of 1, 2 and 4 bits are reported as 8, because the decoder expands them to whole
      // bytes.
      info.bit_depth = p[24] == 16 ? 16 : 8;
      return true;
    case ImageFormat::gif:
      if (b.size() < 10) return false;
      info.width = le16(p + 6);
      info.height = le16(p + 8);
      return true;
    case ImageFormat::bmp: {
      if (b.size() < 26) return false;
      const std::uint32_t dib = le32(p + 14);
      // A 12-byte header is the old BMP form with 16-bit sizes; the longer forms store signed
      // 32-bit ones. The 26 bytes checked above cover both layouts.
      if (dib == 12) {
        info.width = le16(p + 18);
        info.height = le16(p + 20);
        return true;
      }
      const auto w = static_cast<std::int32_t>(le32(p + 18));
      const auto h = static_cast<std::int32_t>(le32(p + 22));
      // A negative BMP height marks rows stored from the top down, so only the magnitude is the
      // size: -480 gives 480. Widening to 64 bits first matters because the magnitude of the
      // smallest 32-bit value does not fit in 32 bits.
      info.width = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(w)));
      info.height = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(h)));
      return true;
    }
    case ImageFormat::jpeg: {
      // Walk the marker segments up to the first start-of-frame.
      std::size_t i = 2;
      while (i + 4 <= b.size()) {
        if (p[i] != 0xFF) return false;
        const std::uint8_t marker = p[i + 1];
        // Extra 0xFF bytes may pad the space before a marker, so step one byte and look again.
        if (marker == 0xFF) {
          ++i;
          continue;
        }
        const std::uint32_t len = be16(p + i + 2);
        // C4, C8 and CC lie inside the start-of-frame range but are not frame headers (C4 holds
        // Huffman tables, CC arithmetic coding settings), so they are skipped like other segments.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
          // After the marker come two length bytes and one precision byte, then height before
          // width. The last byte read is p[i + 8].
          if (i + 9 > b.size()) return false;
          info.height = be16(p + i + 5);
          info.width = be16(p + i + 7);
          return true;
        }
        // The stated length counts its own two bytes, so less than 2 is corrupt. A segment at
        // offset 2 with length 16 puts the next marker at 2 + 2 + 16 = 20.
        if (len < 2) return false;
        i += 2 + len;
      }
      return false;
    }
    case ImageFormat::webp: return false;
  }
  return false;
}

std::string too_large(std::uint64_t w, std::uint64_t h, std::uint64_t need, std::uint64_t limit) {
  // Rounds up, so a need one byte above a limit of 256 MiB is shown as 257 MiB and not as equal to
  // the limit.
  auto mib = [](std::uint64_t n) { return (n + (1ull << 20) - 1) >> 20; };
  return fmt::format("image is {} × {} pixels, which would need {} MiB decoded (the limit is {} MiB)", w, h,
                     mib(need), mib(limit));
}

std::string stb_reason() {
  const char* r = stbi_failure_reason();
  return r != nullptr ? std::string(r) : std::string("unknown decoder error");
}

struct StbFree {
  void operator()(void* p) const noexcept { stbi_image_free(p); }
};

// The buffer is allocated straight from the size in the header, so the caller must have applied
// its size limit first. The result has three or four 8-bit channels, depending on whether the file
// declares alpha; any other layout is left to the caller to convert.
std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected(std::string("corrupt WebP image"));
  }
  if (features.has_animation) return std::unexpected(std::string("animated WebP images are not supported"));
  Image img = Image::blank(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                           features.has_alpha ? Channels::rgba : Channels::rgb);
  const int stride = static_cast<int>(img.row_bytes());
  std::uint8_t* ok = features.has_alpha
                         ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride)
                         : WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), stride);
  if (ok == nullptr) return std::unexpected(std::string("corrupt WebP image"));
  return img;
}

// The Lanczos window: sinc(x) times sinc(x / 3), zero from a distance of 3 on. Values next to zero
// return 1 directly, as the formula would divide by almost nothing there. Some weights are
// negative, for example about -0.135 at x = 1.5, so weighted sums can leave the sample range.
float lanczos3(float x) {
  x = std::fabs(x);
  if (x < 1e-6f) return 1.0f;
  if (x >= 3.0f) return 0.0f;
  const float pi_x = std::numbers::pi_v<float> * x;
  return 3.0f * std::sin(pi_x) * std::sin(pi_x / 3.0f) / (pi_x * pi_x);
}

// Per output position: the first input index and the normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // out × stride
  std::size_t stride = 0;
};

// Works out one axis of the resize; both sizes must be above zero. When shrinking, the window is
// widened by the shrink factor so that each input sample still counts. From 400 to 100, scale is
// 0.25, widen 4, support 12 and stride 26; output 0 is centred at input 2 and its window of -10 to
// 14 is cut to 0 to 14, which gives 15 weights.
Taps lanczos_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  const double scale = static_cast<double>(out) / in;
  const double widen = std::max(1.0, 1.0 / scale);
  const double support = 3.0 * widen;
  // Rounding both ends of the window outward can give at most this many inputs, so the n <
  // t.stride test below does not cut a window short.
  t.stride = static_cast<std::size_t>(std::ceil(support) * 2 + 2);
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(out * t.stride, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) / scale;
    auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(in) - 1);
    float sum = 0.0f;
    std::size_t n = 0;
    for (std::int64_t i = lo; i <= hi && n < t.stride; ++i, ++n) {
      const float w = lanczos3(static_cast<float>((static_cast<double>(i) + 0.5 - centre) / widen));
      t.weights[o * t.stride + n] = w;
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1. Without it flat areas would change
    // brightness, most of all at the borders, where part of the window is cut off.
    if (sum != 0.0f) {
      for (std::size_t k = 0; k < n; ++k) t.weights[o * t.stride + k] /= sum;
    }
    t.first[o] = static_cast<std::uint32_t>(lo);
    t.count[o] = static_cast<std::uint32_t>(n);
  }
  return t;
}

// libpng reports errors by longjmp; the message is kept here on the way out.
struct PngWriteState {
  std::string* out;
  char error[256];
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t len) {
  auto* st = static_cast<PngWriteState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(data), len);
}
void png_flush_nothing(png_structp) {}
// libpng requires that its error handler does not return. The message is copied into the caller's
// state first, because the jump abandons the frames it may live in.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngWriteState*>(png_get_error_ptr(png));
  std::snprintf(st->error, sizeof st->error, "%s", msg != nullptr ? msg : "PNG encoding failed");
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: longjmp skips them.
bool png_encode_raw(const Image& image, png_bytep* rows, PngWriteState* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, png_on_error, png_on_warning);
  if (png == nullptr) {
    std::snprintf(st->error, sizeof st->error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st->error, sizeof st->error, "out of memory");
    return false;
  }
  // A libpng error in the calls below lands here a second time with a non-zero value. Both
  // pointers were set before setjmp and are not changed until they are destroyed, so they are
  // still valid to use after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  int colour = PNG_COLOR_TYPE_RGBA;
  switch (image.channels) {
    case Channels::grey: colour = PNG_COLOR_TYPE_GRAY; break;
    case Channels::grey_alpha: colour = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case Channels::rgb: colour = PNG_COLOR_TYPE_RGB; break;
    case Channels::rgba: colour = PNG_COLOR_TYPE_RGBA; break;
  }
  png_set_write_fn(png, st, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // PNG stores 16-bit samples with the high byte first, while Image holds them in the machine's
  // own order. On a little-endian machine 0x1234 lies in memory as 34 12 and has to be swapped.
  // This must be set after png_write_info and before the rows are written.
  if (image.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Samples are interleaved row by row without padding. In an RGB image 10 pixels wide, x = 2, y =
// 1, c = 1 is sample (10 + 2) * 3 + 1 = 37, which at 16 bits starts at byte 74. Nothing is
// range-checked, so the caller keeps x, y and c inside the image.
std::uint16_t Image::sample(std::uint32_t x, std::uint32_t y, std::size_t c) const noexcept {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * channel_count() + c;
  if (bit_depth == 16) {
    std::uint16_t v;
    // The pixels are a plain byte buffer, so a 16-bit value is copied out instead of being read
    // through a cast pointer.
    std::memcpy(&v, pixels.data() + i * 2, 2);
    return v;
  }
  return pixels[i];
}

void Image::set_sample(std::uint32_t x, std::uint32_t y, std::size_t c, std::uint16_t v) noexcept {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * channel_count() + c;
  if (bit_depth == 16) {
    std::memcpy(pixels.data() + i * 2, &v, 2);
  } else {
    // Only the low byte is kept at 8 bits, so 256 would become 0; callers clamp to the range
    // first.
    pixels[i] = static_cast<std::uint8_t>(v);
  }
}

// All samples start at zero, which is also transparent where there is alpha. A depth other than 16
// becomes 8. The depth and channels must be set before the buffer is sized, since the bytes per
// pixel follow from them.
Image Image::blank(std::uint32_t width, std::uint32_t height, Channels channels, std::uint8_t bit_depth) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.bit_depth = bit_depth == 16 ? 16 : 8;
  img.pixels.assign(static_cast<std::size_t>(width) * height * img.bytes_per_pixel(), 0);
  return img;
}

std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
  // Lower-casing makes "A.JPG" match. A file named just ".png" has no extension in std::filesystem
  // terms and gives none.
  const std::string ext = ascii_lower(path.extension().string());
  if (ext == ".png") return ImageFormat::png;
  if (ext == ".jpg" || ext == ".jpeg") return ImageFormat::jpeg;
  if (ext == ".bmp") return ImageFormat::bmp;
  if (ext == ".gif") return ImageFormat::gif;
  if (ext == ".webp") return ImageFormat::webp;
  return std::nullopt;
}

std::string_view format_name(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::png: return "PNG";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::gif: return "GIF";
    case ImageFormat::webp: return "WebP";
  }
  return "image";
}

// Checks the data against the format the caller names and does not search for another one. The
// signature test also guarantees that the header readers get at least the signature bytes.
std::expected<ImageInfo, std::string> probe_image(std::span<const std::uint8_t> bytes, ImageFormat format) {
  if (!matches_signature(bytes, format)) {
    return std::unexpected(fmt::format("the data is not a {} image", format_name(format)));
  }
  // The decoders take the length as an int, so this bound is what makes the later casts keep their
  // value.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("file is too large"));
  ImageInfo info;
  if (format == ImageFormat::webp) {
    int w = 0;
    int h = 0;
    if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) == 0) {
      return std::unexpected(std::string("corrupt WebP image"));
    }
    info.width = static_cast<std::uint32_t>(w);
    info.height = static_cast<std::uint32_t>(h);
    return info;
  }
  // Read here rather than through stb, whose own limits would turn a huge
  // size into a vague "corrupt" message.
  if (!read_header_size(bytes, format, info)) {
    return std::unexpected(fmt::format("corrupt {} header", format_name(format)));
  }
  return info;
}

namespace {

// True when every chunk's stated length fits in the bytes that follow it.
// The decoder sizes its buffer from a chunk's stated length before reading
// it, so a few hundred bytes claiming a huge chunk would make it allocate far
// beyond the decoded-size limit; such a file is refused here instead.
bool png_chunks_fit(std::span<const std::uint8_t> bytes) {
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so the step is 12 plus
  // the length. The header chunk at 8 has 13 data bytes, which puts the next one at 33.
  std::size_t at = 8;  // after the signature
  while (at + 8 <= bytes.size()) {
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    const std::size_t rest = bytes.size() - at - 8;  // type and length read
    if (length > rest) return false;
    // The walk stops at the end chunk, so extra bytes appended after the image do not cause a
    // refusal.
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return true;
    at += 12 + std::size_t{length};
  }
  return true;
}

}  // namespace

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                               const DecodeOptions& options) {
  auto info = probe_image(bytes, format);
  if (!info) return std::unexpected(info.error());
  if (info->width == 0 || info->height == 0) return std::unexpected(std::string("image has no pixels"));

  // Judged as if every pixel had four samples unless a layout was asked for:
  // the header alone cannot tell whether a palette or tRNS chunk adds alpha.
  const bool keep16 = info->bit_depth == 16 && !options.force_8bit;
  const std::uint64_t samples = options.channels ? static_cast<std::uint64_t>(*options.channels) : 4;
  const std::uint64_t need = std::uint64_t{info->width} * info->height * samples * (keep16 ? 2 : 1);
  if (need > options.max_decoded_bytes) {
    return std::unexpected(too_large(info->width, info->height, need, options.max_decoded_bytes));
  }

  if (format == ImageFormat::png && !png_chunks_fit(bytes)) {
    return std::unexpected(std::string("the PNG data is truncated or damaged"));
  }

  Image img;
  if (format == ImageFormat::webp) {
    auto decoded = decode_webp(bytes);
    if (!decoded) return decoded;
    img = std::move(*decoded);
  } else {
    const int len = static_cast<int>(bytes.size());
    // The Channels values double as sample counts. Zero tells stb to keep the file's own layout.
    const int want = options.channels ? static_cast<int>(*options.channels) : 0;
    int w = 0;
    int h = 0;
    int comp = 0;
    std::unique_ptr<void, StbFree> data(
        keep16 ? static_cast<void*>(stbi_load_16_from_memory(bytes.data(), len, &w, &h, &comp, want))
               : static_cast<void*>(stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, want)));
    if (!data) return std::unexpected(stb_reason());
    // With a layout requested, comp still reports what the file had, so the buffer's real channel
    // count is want. Taking comp there would make the copy below use the wrong size.
    img = Image::blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                       static_cast<Channels>(want != 0 ? want : comp), keep16 ? 16 : 8);
    std::memcpy(img.pixels.data(), data.get(), img.pixels.size());
  }
  // stb has already delivered the requested layout, so this acts on WebP, which decodes to RGB or
  // RGBA only.
  if (options.channels && img.channels != *options.channels) {
    img = convert_image(img, *options.channels, img.bit_depth);
  }
  return img;
}

// The extension alone picks the format and the signature is then checked against it, so a PNG
// renamed to .jpg is refused as not being a JPEG image.
std::expected<Image, std::string> decode_image_file(const std::filesystem::path& path, const DecodeOptions& options) {
  const auto format = image_format_from_extension(path);
  if (!format) return std::unexpected(std::string("the image format could not be determined from the file extension"));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), *format,
                      options);
}

// Everything stb needs between two frames. ctx points into bytes, so bytes must not change while
// decoding goes on; living on the heap behind a unique_ptr keeps that address fixed when the
// GifStream is moved.
struct GifStream::State {
  std::string bytes;
  stbi__context ctx{};
  stbi__gif g{};
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> back1, back2;  // the last frame and the one before it
  std::size_t index = 0;
  bool ended = false;

  void release() {
    STBI_FREE(g.out);
    STBI_FREE(g.history);
    STBI_FREE(g.background);
    // The zeroed pointers make a second release harmless, and a null g.out is how stb knows that
    // the next call must read the file header again.
    std::memset(&g, 0, sizeof g);
  }
  ~State() { release(); }
  void start() {
    release();
    stbi__start_mem(&ctx, reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()));
    back1.clear();
    back2.clear();
    index = 0;
    ended = false;
  }
};

GifStream::GifStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State type
// to delete it.
GifStream::GifStream(GifStream&&) noexcept = default;
GifStream& GifStream::operator=(GifStream&&) noexcept = default;
GifStream::~GifStream() = default;

std::expected<GifStream, std::string> GifStream::open(std::string bytes, std::uint64_t max_frame_bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto info = probe_image(view, ImageFormat::gif);
  if (!info) return std::unexpected(info.error());
  const std::uint64_t frame_bytes = std::uint64_t{info->width} * info->height * 4;
  if (frame_bytes == 0) return std::unexpected(std::string("image has no pixels"));
  if (frame_bytes > max_frame_bytes)
    return std::unexpected(too_large(info->width, info->height, frame_bytes, max_frame_bytes));
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(std::string("the GIF file is too large"));
  auto state = std::make_unique<State>();
  // view points into bytes and is not used after this move. start() has to come later, since it
  // aims the decoder at state->bytes.
  state->bytes = std::move(bytes);
  state->width = info->width;
  state->height = info->height;
  state->start();
  if (stbi__gif_test(&state->ctx) == 0) return std::unexpected(std::string("the data is not a GIF image"));
  return GifStream(std::move(state));
}

std::optional<GifFrame> GifStream::next() {
  State& s = *s_;
  if (s.ended) return std::nullopt;
  int comp = 0;
  // A GIF frame may ask for the picture before the previous one to be restored, and stb takes that
  // picture from the caller. It exists from the third frame on: at index 2, back2 holds frame 0
  // and back1 holds frame 1.
  stbi_uc* two_back = s.index >= 2 ? s.back2.data() : nullptr;
  stbi_uc* u = stbi__gif_load_next(&s.ctx, &s.g, &comp, 4, two_back);
  // stb returns its own context pointer as the end mark and null on an error. Both end the stream,
  // and it stays ended until rewind().
  if (u == nullptr || u == reinterpret_cast<stbi_uc*>(&s.ctx)) {
    s.ended = true;
    return std::nullopt;
  }
  GifFrame frame;
  frame.image = Image::blank(static_cast<std::uint32_t>(s.g.w), static_cast<std::uint32_t>(s.g.h), Channels::rgba);
  // u is stb's working canvas, which the next call draws over, so the frame needs its own copy.
  std::memcpy(frame.image.pixels.data(), u, frame.image.pixels.size());
  frame.delay_ms = static_cast<std::uint32_t>(std::max(s.g.delay, 0));
  // The last frame moves to back2, and the older buffer's storage is reused for the copy of the
  // new frame.
  s.back2.swap(s.back1);
  s.back1.assign(frame.image.pixels.begin(), frame.image.pixels.end());
  ++s.index;
  return frame;
}

void GifStream::rewind() {
  s_->start();
}

std::uint64_t GifStream::frame_bytes() const {
  return std::uint64_t{s_->width} * s_->height * 4;
}

// Counts decoder memory only, not the compressed bytes or the frames handed out. For 100 × 50
// pixels after two frames that is typically 20,000 bytes each for back1, back2, out and background
// plus 5,000 for history, 85,000 in all. Capacity is used because cleared vectors keep their
// storage after a rewind.
std::uint64_t GifStream::held_bytes() const {
  const State& s = *s_;
  const std::uint64_t pixels = std::uint64_t{s.width} * s.height;
  std::uint64_t held = s.back1.capacity() + s.back2.capacity();
  if (s.g.out != nullptr) held += pixels * 4;
  if (s.g.background != nullptr) held += pixels * 4;
  if (s.g.history != nullptr) held += pixels;
  return held;
}

std::expected<std::vector<GifFrame>, std::string> decode_gif_frames(std::span<const std::uint8_t> bytes,
                                                                    std::size_t max_frames,
                                                                    std::uint64_t max_decoded_bytes) {
  auto stream =
      GifStream::open(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_decoded_bytes);
  if (!stream) return std::unexpected(stream.error());
  const std::uint64_t frame_bytes = stream->frame_bytes();
  std::vector<GifFrame> frames;
  // Stops before the frame that would pass the limit and returns what it has, without an error.
  // With 40,000 bytes per frame and a limit of 100,000, two frames are kept, as a third would need
  // 120,000.
  while (frames.size() < max_frames && (frames.size() + 1) * frame_bytes <= max_decoded_bytes) {
    auto frame = stream->next();
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  // Damage after the first frame only shortens the list; it is an error when there is no frame at
  // all.
  if (frames.empty()) return std::unexpected(stb_reason());
  return frames;
}

std::expected<std::vector<GifFrame>, std::string> decode_gif_file(const std::filesystem::path& path,
                                                                  std::size_t max_frames,
                                                                  std::uint64_t max_decoded_bytes) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return decode_gif_frames(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                           max_frames, max_decoded_bytes);
}

std::expected<std::string, std::string> encode_png(const Image& image) {
  if (image.bit_depth != 8 && image.bit_depth != 16) return std::unexpected(std::string("unsupported bit depth"));
  // The row pointers below are computed from the size alone, so a shorter buffer would let libpng
  // read past its end.
  if (image.pixels.size() != static_cast<std::size_t>(image.height) * image.row_bytes()) {
    return std::unexpected(std::string("pixel buffer does not match the image size"));
  }
  std::string out;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // The cast only satisfies libpng's signature; it changes byte order in its own copy of each
    // row.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + y * image.row_bytes());
  }
  PngWriteState st{&out, {}};
  if (!png_encode_raw(image, rows.data(), &st)) return std::unexpected(std::string(st.error));
  return out;
}

Image convert_image(const Image& image, Channels channels, std::uint8_t bit_depth) {
  bit_depth = bit_depth == 16 ? 16 : 8;
  if (image.channels == channels && image.bit_depth == bit_depth) return image;
  Image out = Image::blank(image.width, image.height, channels, bit_depth);
  const std::size_t in_n = image.channel_count();
  const bool in_colour = in_n >= 3;
  const bool in_alpha = in_n == 2 || in_n == 4;
  const std::size_t out_n = out.channel_count();
  const bool out_colour = out_n >= 3;
  const bool out_alpha = out_n == 2 || out_n == 4;
  const double in_max = image.bit_depth == 16 ? 65535.0 : 255.0;
  const double out_max = bit_depth == 16 ? 65535.0 : 255.0;
  auto rescale = [&](double v) {
    // Maps full scale to full scale: 8-bit 128 becomes 128 * 65535 / 255 = 32896, and 16-bit 32768
    // becomes 127.502, rounded to 128.
    return static_cast<std::uint16_t>(std::clamp(std::lround(v * out_max / in_max), 0L, static_cast<long>(out_max)));
  };
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      double r;
      double g;
      double b;
      if (in_colour) {
        r = image.sample(x, y, 0);
        g = image.sample(x, y, 1);
        b = image.sample(x, y, 2);
      } else {
        r = g = b = image.sample(x, y, 0);
      }
      // A source without alpha counts as fully opaque. When the target has no alpha, the value is
      // dropped and the colours are not blended with anything.
      const double a = in_alpha ? image.sample(x, y, in_n - 1) : in_max;
      if (out_colour) {
        out.set_sample(x, y, 0, rescale(r));
        out.set_sample(x, y, 1, rescale(g));
        out.set_sample(x, y, 2, rescale(b));
      } else {
        // The weights add up to 1, so white stays white, and they apply to the stored values
        // without a gamma step. Pure red at 255 gives 54.213, stored as 54.
        out.set_sample(x, y, 0, rescale(in_colour ? 0.2126 * r + 0.7152 * g + 0.0722 * b : r));
      }
      if (out_alpha) out.set_sample(x, y, out_n - 1, rescale(a));
    }
  }
  return out;
}

Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out = Image::blank(width, height, image.channels, image.bit_depth);
  if (image.empty() || out.empty()) return out;
  // Alpha is filtered like any other channel, without weighting the colours by it, and the samples
  // are taken as linear. Past the borders the edge pixel repeats.
  const int ok = stbir_resize(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                              static_cast<int>(image.row_bytes()), out.pixels.data(), static_cast<int>(width),
                              static_cast<int>(height), static_cast<int>(out.row_bytes()),
                              image.bit_depth == 16 ? STBIR_TYPE_UINT16 : STBIR_TYPE_UINT8,
                              static_cast<int>(image.channel_count()), STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                              STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_FILTER_TRIANGLE,
                              STBIR_COLORSPACE_LINEAR, nullptr);
  // There is no error result; a failed resize comes back as an all-zero image of the requested
  // size.
  if (ok == 0) std::fill(out.pixels.begin(), out.pixels.end(), 0);
  return out;
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  Image out = Image::blank(width, height, image.channels, image.bit_depth);
  if (image.empty() || out.empty()) return out;
  const std::size_t n = image.channel_count();
  const float max_value = image.bit_depth == 16 ? 65535.0f : 255.0f;

  // Horizontal pass into floats (width × source height), then vertical.
  const Taps hx = lanczos_taps(image.width, width);
  // Floats keep the fractions and the values outside the sample range between the two passes;
  // rounding or clamping here would add error to the second one.
  std::vector<float> mid(static_cast<std::size_t>(width) * image.height * n, 0.0f);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      float* dst = &mid[(static_cast<std::size_t>(y) * width + x) * n];
      for (std::uint32_t k = 0; k < hx.count[x]; ++k) {
        const float w = hx.weights[x * hx.stride + k];
        for (std::size_t c = 0; c < n; ++c) dst[c] += w * static_cast<float>(image.sample(hx.first[x] + k, y, c));
      }
    }
  }
  const Taps vy = lanczos_taps(image.height, height);
  std::vector<float> acc(n);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
        const float w = vy.weights[y * vy.stride + k];
        // The vertical pass reads columns of mid, whose rows are already `width` pixels long but
        // still number as many as in the source.
        const float* src = &mid[(static_cast<std::size_t>(vy.first[y] + k) * width + x) * n];
        for (std::size_t c = 0; c < n; ++c) acc[c] += w * src[c];
      }
      for (std::size_t c = 0; c < n; ++c) {
        // The negative weights can push a sum below zero or above the maximum near sharp edges.
        // Without the clamp an 8-bit 260 would be stored as 4.
        out.set_sample(x, y, c, static_cast<std::uint16_t>(std::lround(std::clamp(acc[c], 0.0f, max_value))));
      }
    }
  }
  return out;
}

Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                std::uint32_t max_height) noexcept {
  if (width == 0 || height == 0) return {};
  // The tighter side decides: 4000 × 1000 into 200 × 200 gives min(0.05, 0.2) = 0.05, so 200 × 50.
  // A ratio above 1 enlarges, so 50 × 25 in the same box becomes 200 × 100.
  const double ratio =
      std::min(static_cast<double>(max_width) / width, static_cast<double>(max_height) / height);
  auto side = [&](std::uint32_t v) {
    // A very thin image would round to nothing, so each side is at least 1: 2000 × 1 into 100 ×
    // 100 gives 100 × 1.
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(width), side(height)};
}

}  // namespace kv::platform
