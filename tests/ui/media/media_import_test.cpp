// Background media dropped onto the window or picked with "Browse Image or
// Video": checked, copied and decoded on a job, shown and saved when it ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "headless.h"
#include "platform/image.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "ui/app/app.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two ways a file reaches the import.
enum class Via { drop, browse };

const char* via_name(Via via) {
  return via == Via::drop ? "drop" : "browse";
}

AppOptions headless_options() {
  return AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false};
}

class MediaImport : public testing::TempConfigTest {
 protected:
  void run() {
    ui_.raw_frame([&] { app_->frame(FrameInput{}, nullptr); });
  }

  void open_app(const config::AppConfig& cfg) {
    app_ = std::make_unique<App>(cfg, headless_options());
    app_->studio_page.state().pick = [this]() -> std::optional<std::string> {
      ++picks_;
      return picked_;
    };
  }

  // Hands `file` to the import the way `via` says; returns after the frame
  // that started its job.
  void import(Via via, const fs::path& file) {
    if (via == Via::drop) {
      FrameInput in;
      in.dropped = {file.string()};
      ui_.raw_frame([&] { app_->frame(in, nullptr); });
      return;
    }
    picked_ = file.string();
    const int before = picks_.load();
    app_->tab = Tab::studio;
    run();
    // The button heads the left column: click down its first rows until it takes.
    const auto panels = layout_panels(0, 0, 1397, 761, Tab::studio, SoberSubpage::launcher, app_->config.panel_radius);
    const GlassPanel left = column_inner(panels[1]);
    for (float y = left.top + 4;
         y < left.top + 160 && !app_->jobs.busy(JobKind::file_picker) && picks_.load() == before; y += 6) {
      ui_.mouse_at(left.left + 40, y);
      run();
      ui_.mouse_down(true);
      run();
      ui_.mouse_down(false);
      run();
    }
    ui_.mouse_at(-100, -100);
  }

  // A 16 x 8 PNG of one grey.
  fs::path picture(const std::string& name, std::uint8_t v) {
    auto img = platform::Image::blank(16, 8, platform::Channels::rgba);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = (i % 4 == 3) ? 255 : v;
    const auto bytes = platform::encode_png(img);
    EXPECT_TRUE(bytes);
    const fs::path p = dir_ / "src" / name;
    kv::test::write_text(p, bytes.value_or(""));
    return p;
  }

  // Puts `ffmpeg_script` (none: no ffmpeg at all) alone on the search path.
  void only_ffmpeg(std::optional<std::string> ffmpeg_script) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    if (ffmpeg_script) kv::test::write_script(bin, "ffmpeg", *ffmpeg_script);
    path_.emplace("PATH", bin.string());
  }

  // The configuration of a window whose background is an animated GIF.
  config::AppConfig playing_gif() {
    const fs::path gif = dir_ / "loop.gif";
    if (!fs::exists(gif)) fs::copy_file(std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif", gif);
    config::AppConfig cfg;
    cfg.bg_kind = config::BgKind::image;
    cfg.bg_path = gif.string();
    return cfg;
  }

  // Shows `n` more GIF frames; returns the generation of the last.
  std::uint64_t advance_gif(int n) {
    for (int i = 0; i < n; ++i) {
      app_->media.gif_switched_at -= 1s;  // the next frame is due
      run();
    }
    return app_->frame_held ? app_->frame_held->generation : 0;
  }

  // Frames until every job has ended and been collected.
  bool run_until_idle() {
    return testing::run_until_idle([&] { run(); }, [&] { return !app_->jobs.any_busy(); });
  }

  testing::HeadlessUi ui_;
  std::unique_ptr<App> app_;
  std::optional<std::string> picked_;
  std::atomic<int> picks_{0};
  std::optional<kv::test::ScopedEnv> path_;
  const fs::path gallery_ = config::config_dir() / "backgrounds";
};

// Runs `body` on a thread of its own and says whether it returned within
// `limit`. A body stuck opening `fifo` is then set free (a writer comes and
// goes, so the reader gets end of file) and joined, so the test can end.
bool returns_in_time(const fs::path& fifo, const std::function<void()>& body, std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  const bool in_time = kv::test::eventually([&] { return done.load(); }, limit, 5ms);
  while (!done) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  t.join();
  return in_time;
}

TEST_F(MediaImport, AFifoNamedLikeAPictureIsRefusedAndNeverHoldsTheWindow) {
  const fs::path gif = dir_ / "loop.gif";
  fs::copy_file(std::string(KV_FIXTURES_DIR) + "/ui/anim3.gif", gif);
  const fs::path fifo = dir_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  config::AppConfig cfg;
  cfg.bg_kind = config::BgKind::image;
  cfg.bg_path = gif.string();
  for (Via via : {Via::drop, Via::browse}) {
    SCOPED_TRACE(via_name(via));
    open_app(cfg);
    ASSERT_TRUE(app_->media.gif_shown());
    bool idle = false;
    const bool in_time = returns_in_time(
        fifo,
        [&] {
          import(via, fifo);
          idle = run_until_idle();
        },
        5s);
    if (!in_time || !idle || !app_->media_status) {
      ADD_FAILURE() << (!in_time ? "the window's frame (or the import) blocked opening the FIFO"
                        : !idle  ? "the import job never ended"
                                 : "the import said nothing");
      continue;
    }
    EXPECT_EQ(app_->media_status->text, "File not found: " + fifo.string());
    EXPECT_EQ(app_->media_status->colour, kError);
    EXPECT_EQ(app_->config, cfg) << "a refused file changes nothing";
    EXPECT_TRUE(app_->media.gif_shown()) << "the playing background stays";
    EXPECT_EQ(app_->media.path, gif.string());
  }
}

TEST_F(MediaImport, APictureOrVideoIsShownWhenItsJobEndsSavedAndUploadedAfresh) {
  // Endless white frames.
  only_ffmpeg("exec /usr/bin/tr '\\000' '\\377' < /dev/zero\n");
  const fs::path png = picture("shot.png", 200);
  const fs::path clip = dir_ / "src" / "clip.webm";
  kv::test::write_text(clip, "frames come from the fake ffmpeg");
  struct Case {
    Via via;
    fs::path file;
    std::string status;
    config::BgKind kind;
  } cases[] = {
      {Via::drop, png, "Loaded image background: shot.png", config::BgKind::image},
      {Via::browse, png, "Activated image background.", config::BgKind::image},
      {Via::drop, clip, "Loaded video background: clip.webm", config::BgKind::video},
      {Via::browse, clip, "Activated looping video background.", config::BgKind::video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(via_name(c.via)) + " " + c.file.filename().string());
    fs::remove_all(gallery_);
    open_app(playing_gif());
    const std::uint64_t before = advance_gif(3);
    ASSERT_GE(before, 3u);
    import(c.via, c.file);
    if (c.via == Via::drop) {
      EXPECT_TRUE(app_->jobs.busy(JobKind::media_import));
      EXPECT_FALSE(app_->media_status) << "the frame of the drop did not wait for the import";
    }
    ASSERT_TRUE(run_until_idle()) << "the import never ended";
    ASSERT_TRUE(app_->media_status);
    EXPECT_EQ(app_->media_status->text, c.status);
    EXPECT_EQ(app_->media_status->colour, kSuccess);
    const std::string copy = (gallery_ / c.file.filename()).string();
    EXPECT_EQ(app_->config.bg_kind, c.kind);
    EXPECT_EQ(app_->config.bg_path, copy);
    EXPECT_EQ(app_->config.bg_gallery, std::vector<std::string>{copy});
    EXPECT_EQ(config::load_config(), app_->config) << "saved when it was shown";
    EXPECT_EQ(app_->media.kind, c.kind);
    EXPECT_FALSE(app_->media.gif_shown());
    EXPECT_FALSE(app_->media.error);

    const std::uint32_t width = c.kind == config::BgKind::video ? kVideoWidth : 16;
    const auto until = Clock::now() + 5s;
    while ((!app_->frame_held || app_->frame_held->width != width) && Clock::now() < until) run();
    ASSERT_TRUE(app_->frame_held && app_->frame_held->width == width) << "the new background never showed";
    const std::uint64_t shown = app_->frame_held->generation;
    EXPECT_GT(shown, before) << "the renderer uploads only a new generation";
    if (c.kind == config::BgKind::image) {
      EXPECT_FALSE(next_frame(app_->media)) << "a picture is handed out once";
    } else {
      ASSERT_TRUE(app_->media.video_running());
      while (app_->frame_held->generation == shown && Clock::now() < until + 5s) run();
      EXPECT_GT(app_->frame_held->generation, shown) << "the video's next frame";
    }
  }
}

TEST_F(MediaImport, AFailedImportKeepsThePlayingBackground) {
  only_ffmpeg(std::nullopt);
  const fs::path broken = dir_ / "src" / "broken.png";
  kv::test::write_text(broken, "\x89PNG\r\n\x1a\n truncated");
  const fs::path clip = dir_ / "src" / "clip.webm";
  kv::test::write_text(clip, "not a video");
  const std::string no_ffmpeg = "ffmpeg not found in PATH \u2014 install ffmpeg for looping video backgrounds.";
  struct Case {
    Via via;
    fs::path file;
    std::string status_start;
    std::optional<std::string> media_error;
  } cases[] = {
      {Via::drop, broken, "Failed decoding image " + (gallery_ / "broken.png").string() + ": ", std::nullopt},
      {Via::browse, broken, "Failed decoding image " + (gallery_ / "broken.png").string() + ": ", std::nullopt},
      {Via::drop, clip, no_ffmpeg, no_ffmpeg},
      {Via::browse, clip, no_ffmpeg, no_ffmpeg},
  };
  const config::AppConfig cfg = playing_gif();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(via_name(c.via)) + " " + c.file.filename().string());
    open_app(cfg);
    const std::uint64_t before = advance_gif(2);
    import(c.via, c.file);
    ASSERT_TRUE(run_until_idle()) << "the import never ended";
    ASSERT_TRUE(app_->media_status);
    EXPECT_TRUE(app_->media_status->text.starts_with(c.status_start)) << app_->media_status->text;
    EXPECT_EQ(app_->media_status->colour, kError);
    EXPECT_EQ(app_->media.error, c.media_error);
    EXPECT_EQ(app_->config, cfg);
    EXPECT_EQ(config::load_config().bg_path, std::string()) << "nothing was saved";
    EXPECT_TRUE(app_->media.gif_shown());
    EXPECT_EQ(app_->media.path, cfg.bg_path);
    EXPECT_GT(advance_gif(1), before) << "the GIF stopped";
  }
}

TEST_F(MediaImport, AVideoWhoseFirstFrameHasNotArrivedKeepsTheShownFrame) {
  // ffmpeg starts and sends nothing.
  only_ffmpeg("exec /bin/sleep 30\n");
  const fs::path clip = dir_ / "src" / "clip.webm";
  kv::test::write_text(clip, "frames never come");
  for (Via via : {Via::drop, Via::browse}) {
    SCOPED_TRACE(via_name(via));
    open_app(playing_gif());
    ASSERT_GE(advance_gif(2), 2u);
    const std::uint32_t gif_width = app_->frame_held->width;
    import(via, clip);
    ASSERT_TRUE(run_until_idle()) << "the import never ended";
    ASSERT_TRUE(app_->media_status);
    EXPECT_EQ(app_->media_status->colour, kSuccess) << app_->media_status->text;
    ASSERT_TRUE(app_->media.video_running());
    ASSERT_TRUE(app_->frame_held) << "the background was cleared before the video had a frame";
    EXPECT_EQ(app_->frame_held->width, gif_width);
  }
}

TEST_F(MediaImport, AFileDroppedWhileAnotherIsImportedFollowsIt) {
  const fs::path first = picture("first.png", 20);
  const fs::path second = picture("second.png", 240);
  open_app(config::AppConfig{});
  // Two frames in a row: the first import is still running or just ended.
  import(Via::drop, first);
  import(Via::drop, second);
  ASSERT_TRUE(run_until_idle()) << "the imports never ended";
  const std::string a = (gallery_ / "first.png").string(), b = (gallery_ / "second.png").string();
  EXPECT_EQ(app_->config.bg_gallery, (std::vector<std::string>{b, a})) << "both were imported, in order";
  EXPECT_EQ(app_->config.bg_path, b);
  ASSERT_TRUE(app_->media_status);
  EXPECT_EQ(app_->media_status->text, "Loaded image background: second.png");
  ASSERT_TRUE(app_->frame_held);
  EXPECT_GT(app_->frame_held->luma, 0.9f) << "the second picture is shown";
}

}  // namespace
}  // namespace kv::ui
