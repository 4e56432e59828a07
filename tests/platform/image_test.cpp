#include "platform/image.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/gif.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

using test::as_bytes;

// A picture whose every sample differs, so a swapped byte or channel shows.
Image pattern(std::uint32_t w, std::uint32_t h, Channels ch, std::uint8_t depth) {
  Image img = Image::blank(w, h, ch, depth);
  std::uint32_t v = 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < img.channel_count(); ++c) {
        v = v * 1103515245u + 12345u;
        img.set_sample(x, y, c, static_cast<std::uint16_t>(depth == 16 ? (v >> 8) & 0xFFFF : (v >> 8) & 0xFF));
      }
    }
  }
  return img;
}

TEST(Image, PngRoundTripKeepsEveryLayoutAndDepth) {
  for (Channels ch : {Channels::grey, Channels::grey_alpha, Channels::rgb, Channels::rgba}) {
    for (std::uint8_t depth : {std::uint8_t{8}, std::uint8_t{16}}) {
      SCOPED_TRACE(::testing::Message() << "channels " << int(ch) << " depth " << int(depth));
      const Image src = pattern(7, 5, ch, depth);
      auto png = encode_png(src);
      ASSERT_TRUE(png) << png.error();
      auto back = decode_image(as_bytes(*png), ImageFormat::png);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->channels, ch);
      EXPECT_EQ(back->bit_depth, depth);
      EXPECT_EQ(*back, src);
    }
  }
}

TEST(Image, DecodeToRequestedLayoutAndForce8Bit) {
  Image src = Image::blank(2, 1, Channels::grey, 16);
  src.set_sample(0, 0, 0, 65535);
  src.set_sample(1, 0, 0, 0x8080);
  auto png = encode_png(src);
  ASSERT_TRUE(png);
  auto rgba = decode_image(as_bytes(*png), ImageFormat::png, {.channels = Channels::rgba, .force_8bit = true});
  ASSERT_TRUE(rgba) << rgba.error();
  EXPECT_EQ(rgba->bit_depth, 8);
  EXPECT_EQ(rgba->channels, Channels::rgba);
  EXPECT_EQ(rgba->pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 0x80, 0x80, 0x80, 255}));
}

TEST(Image, WebpDecodesThroughLibwebp) {
  const std::uint8_t rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGB(rgb, 2, 2, 6, &out);
  ASSERT_GT(n, 0u);
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  auto img = decode_image(as_bytes(bytes), ImageFormat::webp);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->channels, Channels::rgb);
  EXPECT_EQ(img->pixels, std::vector<std::uint8_t>(std::begin(rgb), std::end(rgb)));
}

TEST(Image, FormatComesFromTheExtension) {
  EXPECT_EQ(image_format_from_extension("a/B.JPEG"), ImageFormat::jpeg);
  EXPECT_EQ(image_format_from_extension("x.Jpg"), ImageFormat::jpeg);
  EXPECT_EQ(image_format_from_extension("x.webp"), ImageFormat::webp);
  EXPECT_EQ(image_format_from_extension("x.tex"), std::nullopt);
  EXPECT_EQ(image_format_from_extension(".png"), std::nullopt);

  // PNG bytes under a .jpg name are refused rather than sniffed.
  auto png = encode_png(pattern(2, 2, Channels::rgb, 8));
  ASSERT_TRUE(png);
  auto as_jpeg = decode_image(as_bytes(*png), ImageFormat::jpeg);
  ASSERT_FALSE(as_jpeg);
  EXPECT_EQ(as_jpeg.error(), "the data is not a JPEG image");
}

std::string png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h}) {
    for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  s.push_back(static_cast<char>(depth));
  s.push_back(static_cast<char>(colour));
  s += std::string("\0\0\0\0\0\0\0", 7);  // methods, interlace, CRC
  return s;
}

std::string gif_header(std::uint16_t w, std::uint16_t h) {
  std::string s = "GIF89a";
  for (std::uint16_t v : {w, h}) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  s += std::string("\0\0\0", 3);
  return s;
}

TEST(Image, HeadersPromisingTooManyPixelsAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    bool refused;
  };
  const Case cases[] = {
      {"png 12000x12000 rgba", png_header(12000, 12000, 8, 6), ImageFormat::png, true},
      {"png 6000x6000 rgba16", png_header(6000, 6000, 16, 6), ImageFormat::png, true},
      {"png exactly 256 MiB", png_header(8192, 8192, 8, 6), ImageFormat::png, false},
      {"gif 65535x65535", gif_header(65535, 65535), ImageFormat::gif, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_image(as_bytes(c.bytes), c.format);
    ASSERT_FALSE(img);  // no pixel data follows the header in any case
    EXPECT_EQ(img.error().find("the limit is 256 MiB") != std::string::npos, c.refused) << img.error();
  }
  auto gif = decode_gif_frames(as_bytes(gif_header(65535, 65535)), 10);
  ASSERT_FALSE(gif);
  EXPECT_NE(gif.error().find("65535 × 65535"), std::string::npos) << gif.error();
}

TEST(Image, GifFramesAreCompositedWithTheirDelays) {
  // Frame 1 paints the 4x3 screen red; frame 2 paints a blue 2x1 patch at
  // (1,1) with one transparent pixel, over what frame 1 left.
  const std::string gif = test::make_gif(
      4, 3, {0xFF0000, 0x0000FF, 0x00FF00, 0x000000},
      {{0, 0, 4, 3, std::vector<std::uint8_t>(12, 0), 7, std::nullopt}, {1, 1, 2, 1, {1, 3}, 50, std::uint8_t{3}}});
  auto frames = decode_gif_frames(as_bytes(gif), 180);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].delay_ms, 70u);
  EXPECT_EQ((*frames)[1].delay_ms, 500u);
  const Image& second = (*frames)[1].image;
  ASSERT_EQ(second.width, 4u);
  ASSERT_EQ(second.height, 3u);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint16_t, 4>{second.sample(x, y, 0), second.sample(x, y, 1), second.sample(x, y, 2),
                                        second.sample(x, y, 3)};
  };
  EXPECT_EQ(px(1, 1), (std::array<std::uint16_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(px(2, 1), (std::array<std::uint16_t, 4>{255, 0, 0, 255}));  // transparent: red shows through
  EXPECT_EQ(px(0, 0), (std::array<std::uint16_t, 4>{255, 0, 0, 255}));

  test::TempDir dir;
  test::write_text(dir / "a.gif", gif);
  auto from_file = decode_gif_file(dir / "a.gif", 180);
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->size(), 2u);
  auto missing = decode_gif_file(dir / "b.gif", 180);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto capped = decode_gif_frames(as_bytes(gif), 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 1u);
  // A budget of one frame keeps one frame.
  auto budget = decode_gif_frames(as_bytes(gif), 180, 4 * 3 * 4);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->size(), 1u);
  // The still decoder takes the first frame.
  auto still = decode_image(as_bytes(gif), ImageFormat::gif);
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->pixels, (*frames)[0].image.pixels);
}

TEST(Image, FitWithinRoundsEachSideAndKeepsOne) {
  struct Case {
    std::uint32_t w, h, mw, mh;
    Size want;
  };
  const Case cases[] = {
      {128, 64, 48, 48, {48, 24}}, {64, 128, 48, 48, {24, 48}},    {1000, 1, 48, 48, {48, 1}},
      {100, 67, 48, 48, {48, 32}}, {4000, 3000, 1920, 1080, {1440, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_within(c.w, c.h, c.mw, c.mh), c.want) << c.w << "x" << c.h;
}

TEST(Image, LanczosKeepsFlatAreasFlatAndSameSizeIsIdentity) {
  for (std::uint8_t depth : {std::uint8_t{8}, std::uint8_t{16}}) {
    Image flat = Image::blank(128, 64, Channels::rgba, depth);
    const std::uint16_t v[4] = {depth == 16 ? std::uint16_t{40000} : std::uint16_t{200}, 7, 0,
                                depth == 16 ? std::uint16_t{65535} : std::uint16_t{255}};
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 128; ++x)
        for (int c = 0; c < 4; ++c) flat.set_sample(x, y, c, v[c]);
    const Image small = resize_lanczos3(flat, 48, 24);
    ASSERT_EQ(small.width, 48u);
    ASSERT_EQ(small.height, 24u);
    EXPECT_EQ(small.bit_depth, depth);
    for (std::uint32_t y = 0; y < 24; ++y)
      for (std::uint32_t x = 0; x < 48; ++x)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(small.sample(x, y, c), v[c]) << x << "," << y << " c" << c;
  }
  const Image src = pattern(9, 6, Channels::grey_alpha, 8);
  EXPECT_EQ(resize_lanczos3(src, 9, 6), src);
}

TEST(Image, LanczosDownscaleFollowsTheSourceAndStaysInRange) {
  // Left half black, right half white: the result rises from 0 to 255 across
  // the middle, with ringing clamped away.
  Image step = Image::blank(64, 4, Channels::grey, 8);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 32; x < 64; ++x) step.set_sample(x, y, 0, 255);
  const Image out = resize_lanczos3(step, 16, 1);
  EXPECT_EQ(out.sample(0, 0, 0), 0);
  EXPECT_EQ(out.sample(15, 0, 0), 255);
  EXPECT_EQ(out.sample(4, 0, 0), 0);  // the kernel (3 output pixels wide) ends before the edge
  EXPECT_EQ(out.sample(11, 0, 0), 255);
  EXPECT_GT(out.sample(8, 0, 0), 127);
  EXPECT_LT(out.sample(7, 0, 0), 128);
}

TEST(Image, TriangleResizeKeepsLayoutAndDepth) {
  Image grey16 = Image::blank(10, 4, Channels::grey_alpha, 16);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      grey16.set_sample(x, y, 0, 1000);
      grey16.set_sample(x, y, 1, 65535);
    }
  const Image out = resize_triangle(grey16, 512, 512);
  EXPECT_EQ(out.channels, Channels::grey_alpha);
  EXPECT_EQ(out.bit_depth, 16);
  EXPECT_EQ(out.sample(300, 400, 0), 1000);
  EXPECT_EQ(out.sample(511, 511, 1), 65535);
}

TEST(Image, ConvertScalesDepthAndFillsAlpha) {
  Image grey = Image::blank(1, 1, Channels::grey, 16);
  grey.set_sample(0, 0, 0, 65535);
  const Image rgba = to_rgba8(grey);
  EXPECT_EQ(rgba.pixels, (std::vector<std::uint8_t>{255, 255, 255, 255}));
  Image colour = Image::blank(1, 1, Channels::rgb, 8);
  colour.set_sample(0, 0, 1, 255);  // pure green
  EXPECT_EQ(convert_image(colour, Channels::grey_alpha, 16).sample(0, 0, 0), 46871);  // 0.7152 * 65535
  EXPECT_EQ(convert_image(colour, Channels::grey_alpha, 16).sample(0, 0, 1), 65535);
}

std::vector<std::uint8_t> read_fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(KV_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Found by fuzzing: a 32 x 32 PNG of a few hundred bytes whose IDAT chunk
// claims 274 MB made the decoder allocate that much before failing.
TEST(DecodeImage, ChunkLongerThanTheFileIsRefusedBeforeAllocating) {
  const auto bytes = read_fixture_bytes("mods/huge_chunk.png");
  ASSERT_GT(bytes.size(), 100u);
  const auto img = decode_image(bytes, ImageFormat::png);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error(), "the PNG data is truncated or damaged");
  // Its header is sound and small, so the size guard alone would let it pass.
  EXPECT_TRUE(probe_image(bytes, ImageFormat::png).has_value());
}

}  // namespace
}  // namespace kv::platform
