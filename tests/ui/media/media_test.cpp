#include "ui/media/media.h"
#include "ui/media/media_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/app_config.h"
#include "support/fake_program.h"
#include "support/gif.h"
#include "support/temp_dir.h"
#include "platform/files.h"
#include "platform/image.h"
#include "platform/process.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MediaRules, FrameLuma) {
  EXPECT_FLOAT_EQ(frame_luma(std::vector<std::uint8_t>{}), 0.14f);
  EXPECT_FLOAT_EQ(frame_luma(std::vector<std::uint8_t>{255, 255}), 0.14f);
  EXPECT_FLOAT_EQ(frame_luma(std::vector<std::uint8_t>{255, 255, 255, 255}), 1.0f);
  EXPECT_NEAR(frame_luma(std::vector<std::uint8_t>{255, 0, 0, 255}), 0.2126f, 1e-6);
  // 1024 pixels: every second pixel is sampled, so white on the even pixels
  // and black on the odd ones reads as white.
  std::vector<std::uint8_t> stripes(4096, 0);
  for (std::size_t px = 0; px < 1024; px += 2)
    for (int c = 0; c < 3; ++c) stripes[px * 4 + c] = 255;
  EXPECT_FLOAT_EQ(frame_luma(stripes), 1.0f);
  // Below 2048 bytes every pixel counts.
  std::vector<std::uint8_t> small(16, 0);
  for (int c = 0; c < 3; ++c) small[c] = 255;
  EXPECT_FLOAT_EQ(frame_luma(small), 0.25f);
}

TEST(MediaRules, GifDelay) {
  struct Case {
    std::uint32_t num, den;
    long ms;
  } cases[] = {{0, 1, 16}, {10, 1, 16}, {1000, 1, 500}, {40, 1, 40}, {100, 3, 33}, {70, 0, 50}};
  for (const auto& c : cases) EXPECT_EQ(gif_delay(c.num, c.den).count(), c.ms) << c.num << "/" << c.den;
}

TEST(MediaRules, AcceptedExtensions) {
  struct Case {
    const char* name;
    bool accepted, video;
  } cases[] = {{"photo.JPEG", true, false}, {"clip.MP4", true, true},  {"notes.txt", false, false},
               {".png", false, false},      {"..", false, false},     {"dir/a.webm", true, true},
               {"loop.m4v", true, true},    {"noext", false, false},  {"x.tar.gif", true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_accepted_media(c.name), c.accepted) << c.name;
    EXPECT_EQ(is_video(c.name), c.video) << c.name;
  }
}

TEST(MediaRules, PictureSizeLimit) {
  EXPECT_EQ(fit_inside_limit(4000, 3000), (Size2{1440, 1080}));
  EXPECT_EQ(fit_inside_limit(1920, 1080), (Size2{1920, 1080}));
  EXPECT_EQ(fit_inside_limit(800, 600), (Size2{800, 600}));
  EXPECT_EQ(fit_inside_limit(3840, 1000), (Size2{1920, 500}));
}

TEST(MediaRules, VideoPacingAndArguments) {
  auto ms = [](std::uint32_t pct) { return std::chrono::duration<double, std::milli>(video_frame_interval(pct)).count(); };
  EXPECT_NEAR(ms(200), 16.667, 0.01);
  EXPECT_NEAR(ms(50), 66.667, 0.01);
  EXPECT_NEAR(ms(10), 133.333, 0.01);
  EXPECT_NEAR(ms(900), 16.667, 0.01);
  const std::vector<std::string> argv{
      "ffmpeg", "-loglevel", "error", "-protocol_whitelist", "file,pipe", "-stream_loop", "-1", "-i",
      "file:/v/a b.mp4", "-an", "-vf", "scale=1397:761:force_original_aspect_ratio=increase,crop=1397:761,fps=30",
      "-pix_fmt", "rgba", "-f", "rawvideo", "-"};
  EXPECT_EQ(ffmpeg_video_argv("/v/a b.mp4"), argv);
  // Names ffmpeg would take for a URL or an option are files in the working folder.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(ffmpeg_file_input("https://example.com/a.mp4"), "file:" + cwd + "/https://example.com/a.mp4");
  EXPECT_EQ(ffmpeg_file_input("-f.mp4"), "file:" + cwd + "/-f.mp4");
  EXPECT_EQ(ffmpeg_file_input("pipe:0"), "file:" + cwd + "/pipe:0");
  EXPECT_EQ(kVideoFrameBytes, 4252468u);
}

TEST(MediaRules, VideoPacingSteps) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
  const auto slow = video_frame_interval(25);  // 133.3 ms
  // Far ahead at the slowest speed: still sleep to the deadline.
  auto s = pace_video(t0, slow, t0 + 1ms);
  ASSERT_TRUE(s.sleep_until);
  EXPECT_EQ(*s.sleep_until, t0 + slow);
  EXPECT_EQ(s.reference, t0 + slow);
  // Slightly late: no sleep, the schedule keeps its grid.
  s = pace_video(t0, video_frame_interval(100), t0 + 33ms + 100ms);
  EXPECT_FALSE(s.sleep_until);
  EXPECT_EQ(s.reference, t0 + video_frame_interval(100));
  // More than 150 ms late: the schedule restarts from now.
  s = pace_video(t0, video_frame_interval(100), t0 + 400ms);
  EXPECT_FALSE(s.sleep_until);
  EXPECT_EQ(s.reference, t0 + 400ms);
}

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kv_ui_media_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "config");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    gallery_ = root_ / "config" / "glimmerhold" / "backgrounds";
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    fs::remove_all(root_);
  }

  // A small PNG of one colour.
  fs::path png(const std::string& name, std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    auto img = platform::Image::blank(w, h, platform::Channels::rgba);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (i % 4 == 3) ? 255 : v;
    auto bytes = platform::encode_png(img);
    EXPECT_TRUE(bytes);
    const fs::path p = root_ / "src" / name;
    std::ofstream(p, std::ios::binary) << *bytes;
    return p;
  }

  void hide_programs() {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(root_ / "emptybin");
    ::setenv("PATH", (root_ / "emptybin").c_str(), 1);
  }

  fs::path root_, gallery_;
  std::optional<std::string> saved_path_;
};

TEST_F(MediaFiles, ImportCopiesIntoGalleryAndRecords) {
  const fs::path src = png("a.png", 40, 20, 200);
  MediaState media;
  config::AppConfig cfg;
  auto kind = import_media(src, media, cfg);
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(*kind, config::BgKind::image);
  EXPECT_TRUE(fs::exists(gallery_ / "a.png"));
  EXPECT_EQ(cfg.bg_kind, config::BgKind::image);
  EXPECT_EQ(cfg.bg_path, (gallery_ / "a.png").string());
  ASSERT_EQ(cfg.bg_gallery.size(), 1u);
  EXPECT_EQ(cfg.bg_gallery[0], cfg.bg_path);
  EXPECT_FALSE(fs::exists(config::config_path())) << "the caller saves, through the shell's saver";
  auto frame = next_frame(media);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 40u);
  EXPECT_EQ(frame->height, 20u);
  EXPECT_NEAR(frame->luma, 200 / 255.0, 0.01);
  EXPECT_FALSE(next_frame(media)) << "a still picture is handed out once";
}

TEST_F(MediaFiles, SameLengthTargetIsReusedAndDifferentLengthIsOverwritten) {
  const fs::path src = png("b.png", 8, 8, 10);
  fs::create_directories(gallery_);
  const auto len = fs::file_size(src);
  {
    std::ofstream(gallery_ / "b.png", std::ios::binary) << std::string(len, 'x');
  }
  MediaState media;
  config::AppConfig cfg;
  auto kind = import_media(src, media, cfg);
  // The gallery copy of the same length was used as it is: it does not decode.
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().find("Failed decoding image " + (gallery_ / "b.png").string() + ": "), std::string::npos)
      << kind.error();
  EXPECT_TRUE(cfg.bg_gallery.empty()) << "a failed load leaves the configuration alone";

  {
    std::ofstream(gallery_ / "b.png", std::ios::binary) << std::string(len + 5, 'x');
  }
  kind = import_media(src, media, cfg);
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(platform::read_file(gallery_ / "b.png").value(), platform::read_file(src).value());
}

TEST_F(MediaFiles, GalleryKeepsTwentyFourNewestAndReimportDoesNotReorder) {
  MediaState media;
  config::AppConfig cfg;
  for (int i = 0; i < 24; ++i) cfg.bg_gallery.push_back("/old/" + std::to_string(i) + ".png");
  const fs::path src = png("c.png", 4, 4, 50);
  ASSERT_TRUE(import_media(src, media, cfg));
  ASSERT_EQ(cfg.bg_gallery.size(), 24u);
  EXPECT_EQ(cfg.bg_gallery.front(), (gallery_ / "c.png").string());
  EXPECT_EQ(cfg.bg_gallery.back(), "/old/22.png");

  // Re-importing an entry, here straight from the gallery folder, keeps the order.
  std::swap(cfg.bg_gallery[0], cfg.bg_gallery[5]);
  const auto before = cfg.bg_gallery;
  ASSERT_TRUE(import_media(gallery_ / "c.png", media, cfg));
  EXPECT_EQ(cfg.bg_gallery, before);
  EXPECT_EQ(cfg.bg_path, (gallery_ / "c.png").string());
}

TEST_F(MediaFiles, MissingAndUnsupportedFiles) {
  MediaState media;
  config::AppConfig cfg;
  const fs::path missing = root_ / "src" / "gone.png";
  auto r = import_media(missing, media, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File not found: " + missing.string());
  std::ofstream(root_ / "src" / "notes.txt") << "hi";
  r = import_media(root_ / "src" / "notes.txt", media, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported format. Use PNG, JPG, WEBP, BMP, GIF, MP4, WEBM, MKV, or MOV.");
  EXPECT_EQ(cfg, config::AppConfig{});
}

// A saved background or gallery entry that has become a FIFO (or a device)
// is refused at once: opening it would wait for a writer forever.
TEST_F(MediaFiles, LoadingSomethingOtherThanAFileIsRefused) {
  for (const char* name : {"pipe.png", "pipe.gif"}) {
    const fs::path fifo = root_ / "src" / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    MediaState media;
    auto r = load_media(media, fifo.string(), false, 1.0f);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "File not found: " + fifo.string());
    EXPECT_EQ(media.kind, config::BgKind::atmospheric) << name;
  }
  MediaState media;
  auto r = load_media(media, "/dev/null", false, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File not found: /dev/null");
}

TEST_F(MediaFiles, LargePictureIsScaledToFit) {
  const fs::path src = png("wide.png", 4000, 3000, 90);
  MediaState media;
  ASSERT_TRUE(load_media(media, src.string(), false, 1.0f));
  auto f = next_frame(media);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1440u);
  EXPECT_EQ(f->height, 1080u);
  EXPECT_EQ(f->pixels->size(), 1440u * 1080u * 4u);
}

TEST_F(MediaFiles, AnimatedGifAdvancesFrames) {
  MediaState media;
  ASSERT_EQ(load_media(media, std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif", false, 1.0f)
                .value_or(config::BgKind::atmospheric),
            config::BgKind::image);
  ASSERT_TRUE(media.gif_shown());
  EXPECT_EQ(media.gif->delay.count(), 40);
  auto first = next_frame(media);
  ASSERT_TRUE(first);
  EXPECT_LT(first->luma, 0.2f);
  std::this_thread::sleep_for(60ms);
  auto second = next_frame(media);
  ASSERT_TRUE(second);
  EXPECT_GT(second->luma, 0.8f);
  EXPECT_NE(second->generation, first->generation);
  EXPECT_EQ(media.gif_index, 1u);
  EXPECT_FALSE(next_frame(media)) << "at most one frame per call, and only when due";
}

TEST_F(MediaFiles, LargeGifFramesAreScaledLikeStills) {
  MediaState media;
  ASSERT_EQ(load_media(media, std::string(KV_FIXTURES_DIR) + "/ui/big2.gif", false, 1.0f)
                .value_or(config::BgKind::atmospheric),
            config::BgKind::image);
  ASSERT_TRUE(media.gif_shown());
  for (int i = 0; i < 3; ++i) {
    const auto f = next_frame(media);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width, 1851u);  // 2400 x 1400 scaled by 1080/1400
    EXPECT_EQ(f->height, 1080u);
    EXPECT_EQ(f->pixels->size(), std::size_t{f->width} * f->height * 4);
    media.gif_switched_at -= 1s;  // the next frame is due
  }
}

// A GIF whose frames together are far more than the decoder may hold plays
// every frame and loops after its last one, holding a few frames at a time.
// The budget is lowered so that a small file stands for a huge one: the
// frames are kept whole, the budget fits five of them, and there are 24.
TEST_F(MediaFiles, LongGifPlaysPastTheBudgetHoldingAFewFrames) {
  constexpr std::uint16_t kSide = 32;
  constexpr int kFrames = 24;
  std::vector<kv::test::GifFrameSpec> specs;
  for (int i = 0; i < kFrames; ++i) {
    // Frame i: the top i+1 rows white, the rest black, so its luma tells it apart.
    kv::test::GifFrameSpec f{0, 0, kSide, kSide, {}, 2, std::nullopt};
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) f.indices.push_back(y <= i ? 1 : 0);
    specs.push_back(std::move(f));
  }
  const fs::path file = root_ / "src" / "long.gif";
  std::ofstream(file, std::ios::binary) << kv::test::make_gif(kSide, kSide, {0x000000, 0xFFFFFF, 0x808080, 0x404040},
                                                              specs);
  MediaState media;
  const std::uint64_t frame_bytes = std::uint64_t{kSide} * kSide * 4;
  media.gif_frame_budget = 5 * frame_bytes;
  ASSERT_EQ(load_media(media, file.string(), false, 1.0f).value_or(config::BgKind::atmospheric), config::BgKind::image);
  ASSERT_TRUE(media.gif_shown());
  std::vector<std::size_t> shown;
  std::vector<float> lumas;
  for (int step = 0; step < kFrames + 3; ++step) {
    const auto f = next_frame(media);
    ASSERT_TRUE(f) << "step " << step;
    shown.push_back(media.gif_index);
    lumas.push_back(f->luma);
    EXPECT_LE(media.gif->stream.held_bytes(), media.gif_frame_budget) << "step " << step;
    media.gif_switched_at -= 1s;
  }
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(shown[i], static_cast<std::size_t>(i));
    if (i > 0) {
      EXPECT_GT(lumas[i], lumas[i - 1]) << "frame " << i << " is not the file's frame " << i;
    }
  }
  EXPECT_EQ(shown[kFrames], 0u) << "the animation loops after its last frame";
  EXPECT_FLOAT_EQ(lumas[kFrames], lumas[0]);
  EXPECT_EQ(shown[kFrames + 1], 1u);
}

TEST_F(MediaFiles, VideoWithoutFfmpegReportsIt) {
  std::ofstream(root_ / "src" / "v.mp4") << "not really";
  hide_programs();
  MediaState media;
  config::AppConfig cfg;
  auto r = import_media(root_ / "src" / "v.mp4", media, cfg);
  ASSERT_FALSE(r);
  const std::string msg = "ffmpeg not found in PATH \u2014 install ffmpeg for looping video backgrounds.";
  EXPECT_EQ(r.error(), msg);
  EXPECT_EQ(media.error, msg);
  EXPECT_FALSE(media.video_running());
}

TEST_F(MediaFiles, VideoFramesAreExactlyWindowSized) {
  if (!platform::find_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path clip = root_ / "src" / "clip.mp4";
  platform::RunOptions o;
  o.timeout = 60000ms;
  auto made = platform::run_process({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=10", "-t", "1", "-pix_fmt", "yuv420p", clip.string()},
                                    o);
  ASSERT_TRUE(made && made->status.success());
  MediaState media;
  ASSERT_EQ(load_media(media, clip.string(), false, 1.0f).value_or(config::BgKind::atmospheric), config::BgKind::video);
  EXPECT_TRUE(media.video_running());
  std::optional<BackgroundFrame> f;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!f && std::chrono::steady_clock::now() < until) {
    f = next_frame(media);
    if (!f) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(f) << "no video frame arrived";
  EXPECT_EQ(f->width, 1397u);
  EXPECT_EQ(f->height, 761u);
  EXPECT_EQ(f->pixels->size(), 4252468u);
  EXPECT_GT(f->luma, 0.05f);
  set_video_controls(media, true, 5.0f);
  EXPECT_EQ(media.video->shared->speed_percent.load(), 200u);
  EXPECT_TRUE(media.video->shared->paused.load());
  const auto t0 = std::chrono::steady_clock::now();
  clear_media(media);
  EXPECT_FALSE(media.video_running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the worker did not stop";
}

}  // namespace
}  // namespace kv::ui
