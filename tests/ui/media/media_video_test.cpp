// The video worker against fake ffmpeg programs on a temporary PATH: one that
// stalls, one that writes half a frame and exits, one that fails at once and
// one that streams frames forever.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/image.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "ui/base/layout.h"
#include "ui/media/media.h"
#include "ui/media/media_import.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStalls = "#!/bin/sh\necho $$ > \"$0.pid\"\nexec /usr/bin/sleep 1000\n";
constexpr const char* kHalfFrame = "#!/bin/sh\n/usr/bin/head -c 2126234 /dev/zero\nexit 0\n";
constexpr const char* kFailsAtOnce = "#!/bin/sh\nexit 1\n";
// Endless white frames.
constexpr const char* kStreams = "#!/bin/sh\nexec /usr/bin/tr '\\000' '\\377' < /dev/zero\n";
// Writes its arguments, one a line, beside itself and fails.
constexpr const char* kRecordsArguments = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 1\n";

class FakeFfmpeg : public ::testing::Test {
 protected:
  void install(const char* script) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    test::write_text(bin / "ffmpeg", script);
    ASSERT_EQ(::chmod((bin / "ffmpeg").c_str(), 0755), 0);
    path_env_.emplace("PATH", bin.string());
    test::write_text(clip_, "not a real video");
  }

  fs::path picture(const std::string& name, std::uint8_t v) {
    auto img = platform::Image::blank(16, 8, platform::Channels::rgba);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (i % 4 == 3) ? 255 : v;
    auto bytes = platform::encode_png(img);
    EXPECT_TRUE(bytes);
    const fs::path p = dir_ / name;
    test::write_text(p, *bytes);
    return p;
  }


  static std::optional<BackgroundFrame> wait_frame(MediaState& media) {
    std::optional<BackgroundFrame> f;
    (void)kv::test::eventually([&] { return (f = next_frame(media)).has_value(); }, 5000ms, 5ms);
    return f;
  }

  test::TempDir dir_;
  fs::path clip_ = dir_ / "clip.mp4";
  std::optional<test::ScopedEnv> path_env_;
};

TEST_F(FakeFfmpeg, StalledFfmpegIsEndedWithinASecondHoweverTheWorkerStops) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<MediaState>&, const fs::path&)> stop;
  } cases[] = {
      {"reset", [](auto& m, const fs::path&) { clear_media(*m); }},
      {"change", [](auto& m, const fs::path& pic) { ASSERT_TRUE(load_media(*m, pic.string(), false, 1.0f)); }},
      {"close", [](auto& m, const fs::path&) { m.reset(); }},
  };
  install(kStalls);
  const fs::path pic = picture("p.png", 100);
  const fs::path pid_file = dir_ / "bin" / "ffmpeg.pid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    auto media = std::make_unique<MediaState>();
    ASSERT_EQ(load_media(*media, clip_.string(), false, 1.0f).value_or(config::BgKind::atmospheric),
              config::BgKind::video);
    ASSERT_TRUE(kv::test::eventually([&] { return platform::read_file(pid_file).value_or("").ends_with("\n"); }, 5000ms, 5ms))
        << "the fake ffmpeg never started";
    const pid_t pid = std::stoi(*platform::read_file(pid_file));
    EXPECT_TRUE(media->video_running()) << "a child that only stalls still counts as running";
    const auto t0 = Clock::now();
    c.stop(media, pic);
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(::kill(pid, 0), -1) << "the stalled ffmpeg " << pid << " is still alive";
    EXPECT_EQ(errno, ESRCH);
    if (media) {
      EXPECT_FALSE(media->video_running());
    }
  }
}

TEST_F(FakeFfmpeg, EndedOrFailedFfmpegNoLongerCountsAsRunning) {
  struct Case {
    const char* script;
    std::string error;
  } cases[] = {
      {kHalfFrame, "The video could not be played: ffmpeg ended its output."},
      {kFailsAtOnce, "The video could not be played: ffmpeg exited with status 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    install(c.script);
    MediaState media;
    ASSERT_EQ(load_media(media, clip_.string(), false, 1.0f).value_or(config::BgKind::atmospheric),
              config::BgKind::video);
    ASSERT_TRUE(kv::test::eventually([&] { return !media.video_running(); }, 5000ms, 5ms)) << "the worker still counts as running";
    EXPECT_EQ(repaint_interval_ms({.focused = true, .video_running = media.video_running()}), 85)
        << "no endless fast repaints";
    EXPECT_FALSE(next_frame(media)) << "half a frame is never shown";
    ASSERT_TRUE(media.error);
    EXPECT_EQ(*media.error, c.error);
    EXPECT_EQ(media.kind, config::BgKind::video) << "the chosen background stays chosen";
    const auto t0 = Clock::now();
    clear_media(media);
    EXPECT_LT(Clock::now() - t0, 1s);
  }
}

TEST_F(FakeFfmpeg, FailedLoadsKeepThePlayingVideo) {
  install(kStreams);
  const fs::path broken = dir_ / "broken.png";
  test::write_text(broken, "\x89PNG\r\n\x1a\n but then nothing useful");
  const fs::path broken_gif = dir_ / "broken.gif";
  test::write_text(broken_gif, "GIF89a nonsense");
  MediaState media;
  ASSERT_EQ(load_media(media, clip_.string(), false, 2.0f).value_or(config::BgKind::atmospheric),
            config::BgKind::video);
  auto first = wait_frame(media);
  ASSERT_TRUE(first) << "no frame from the streaming ffmpeg";
  EXPECT_GT(first->luma, 0.9f);

  for (const fs::path& bad : {broken, broken_gif, dir_ / "gone.mp4"}) {
    SCOPED_TRACE(bad.string());
    auto r = load_media(media, bad.string(), false, 1.0f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(media.video_running());
    EXPECT_EQ(media.kind, config::BgKind::video);
    EXPECT_EQ(media.path, clip_.string());
  }
  EXPECT_TRUE(wait_frame(media)) << "the video stopped delivering after a failed load";

  // Through the import path the configuration is untouched as well.
  config::AppConfig cfg;
  cfg.bg_kind = config::BgKind::video;
  cfg.bg_path = clip_.string();
  cfg.bg_gallery = {clip_.string()};
  const config::AppConfig before = cfg;
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (dir_ / "config").string());
  ASSERT_FALSE(import_media(broken, media, cfg));
  EXPECT_EQ(cfg, before);
  EXPECT_TRUE(media.video_running());
}

// A video named relative to the working folder, in a way ffmpeg would read
// as a URL ("proto:...") or an option ("-..."), still reaches ffmpeg as that
// file, by its absolute path, with only files and pipes allowed.
TEST_F(FakeFfmpeg, RelativeNamesReachFfmpegAsAbsoluteFiles) {
  install(kRecordsArguments);
  struct RestoreCwd {
    fs::path old = fs::current_path();
    ~RestoreCwd() { fs::current_path(old); }
  } restore;
  fs::current_path(dir_.path());
  for (const std::string name : {"concat:clip.mp4", "-clip.mp4", "http:clip.mp4"}) {
    SCOPED_TRACE(name);
    test::write_text(dir_ / name, "not a real video");
    const fs::path record = dir_ / "bin" / "ffmpeg.args";
    fs::remove(record);
    MediaState media;
    ASSERT_TRUE(load_media(media, name, false, 1.0f));
    ASSERT_TRUE(kv::test::eventually([&] { return !media.video_running(); }, 5000ms, 5ms)) << "the failing ffmpeg was never seen to end";
    std::vector<std::string> args;
    std::istringstream lines(test::read_text(record));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    const auto input = std::ranges::find(args, "-i");
    ASSERT_NE(input, args.end());
    ASSERT_NE(input + 1, args.end());
    EXPECT_EQ(*(input + 1), "file:" + (dir_ / name).string());
    const auto whitelist = std::ranges::find(args, "-protocol_whitelist");
    ASSERT_NE(whitelist, args.end()) << "ffmpeg may open any protocol";
    ASSERT_LT(whitelist, input) << "the whitelist must come before the input it restricts";
    EXPECT_EQ(*(whitelist + 1), "file,pipe");
  }
}

TEST_F(FakeFfmpeg, PicturesAndVideoFramesNeverShareAGeneration) {
  install(kStreams);
  MediaState media;
  ASSERT_TRUE(load_media(media, picture("a.png", 30).string(), false, 1.0f));
  auto still = next_frame(media);
  ASSERT_TRUE(still);
  ASSERT_EQ(load_media(media, clip_.string(), false, 2.0f).value_or(config::BgKind::atmospheric),
            config::BgKind::video);
  auto v1 = wait_frame(media);
  ASSERT_TRUE(v1);
  EXPECT_GT(v1->generation, still->generation) << "the renderer would skip this frame as already uploaded";
  auto v2 = wait_frame(media);
  ASSERT_TRUE(v2);
  EXPECT_GT(v2->generation, v1->generation);
  ASSERT_TRUE(load_media(media, picture("b.png", 200).string(), false, 1.0f));
  auto still2 = next_frame(media);
  ASSERT_TRUE(still2);
  EXPECT_GT(still2->generation, v2->generation);
}

}  // namespace
}  // namespace kv::ui
