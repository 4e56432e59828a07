#include "sober/mods/overlay_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/files.h"
#include "platform/image.h"
#include "platform/process.h"
#include "support/fake_program.h"
#include "support/gif.h"
#include "support/temp_dir.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace kv::sober {
namespace {

namespace fs = std::filesystem;
using platform::Image;

class Overlay : public ::testing::Test {
 protected:
  test::TempDir home;
  sober::SoberPaths paths = sober::SoberPaths::under(home.path(), home / "cfg");
  fs::path bin = home / "bin";
  Overlay() { fs::create_directories(bin); }
  fs::path overlay(const fs::path& rel = {}) const { return rel.empty() ? paths.asset_overlay : paths.asset_overlay / rel; }
};

// A fake ffmpeg that records its arguments (to `log`) and its standard
// input (to `log`.stdin) and writes "converted" to its last argument, the
// output.
void write_converting_ffmpeg(const fs::path& dir, const fs::path& log) {
  test::write_script(dir, "ffmpeg",
                     "/bin/cat > '" + log.string() + ".stdin'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                         log.string() + "'; last=\"$a\"; done\nprintf converted > \"$last\"\n");
}

const std::vector<std::string> kFfmpegInputArgs{"-nostdin", "-y",    "-loglevel", "error", "-xerror",
                                                "-protocol_whitelist", "pipe", "-i", "pipe:0"};

// ---- fonts -------------------------------------------------------------------

TEST_F(Overlay, FontGoesToAllEightFacesAndResetRemovesThem) {
  const fs::path font = home / "Fancy Font.ttf";
  test::write_text(font, "TTF bytes \x01\x02");
  auto notice = install_font(paths, font);
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(*notice, "Installed Fancy Font.ttf as Sober UI font override (8 font faces).");
  for (std::string_view face : kFontFaces)
    EXPECT_EQ(test::read_text(overlay("content/fonts") / face), "TTF bytes \x01\x02");

  auto reset = reset_fonts(paths);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, "Removed custom font overlay — vanilla Roblox fonts restored.");
  EXPECT_FALSE(fs::exists(overlay("content/fonts")));
  auto again = reset_fonts(paths);
  ASSERT_TRUE(again);  // a notice, not an error
  EXPECT_EQ(*again, "No custom font overlay installed.");

  auto missing = install_font(paths, home / "nope.otf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Font file not found: " + (home / "nope.otf").string());
}

TEST_F(Overlay, SystemFontThroughFcMatch) {
  const fs::path font = home / "fonts" / "DejaVuSans.ttf";
  test::write_text(font, "font");
  struct Case {
    const char* name;
    std::string out;
    int status;
    std::optional<std::string> error;  // none: installed
  };
  const Case cases[] = {
      {"path", font.string() + "\n", 0, std::nullopt},
      {"only a newline", "\n", 0, "No font file resolved for 'Deja Vu'"},
      {"failure", "", 1, "Could not locate system font 'Deja Vu'"},
      {"vanished file", (home / "gone.ttf").string(), 0, "Font file not found: " + (home / "gone.ttf").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = home / "fc-args";
    fs::remove(log);
    test::write_fake_program(bin, "fc-match", {.argv_to = log, .prints = c.out, .status = c.status});
    test::ScopedEnv path("PATH", bin.string());
    auto r = install_system_font(paths, "Deja Vu");
    EXPECT_EQ(test::read_lines(log), (std::vector<std::string>{"--format=%{file}", "--", "Deja Vu"}));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "Installed DejaVuSans.ttf as Sober UI font override (8 font faces).");
    }
  }
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  auto r = install_system_font(paths, "Deja Vu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fc-match failed: No such file or directory");
}

// ---- sounds ------------------------------------------------------------------

TEST(SoundExtension, LastDotUnlessItStartsTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/Death.OGG", "ogg"}, {"x.tar.Mp3", "mp3"}, {"sound", ""}, {".ogg", ""},
      {"/dir.d/sound", ""},    {"a.", ""},           {"a.\xff", ""}, {"button.wav", "wav"},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(sound_extension(path), ext) << path;
}

TEST_F(Overlay, SoundCopiedOrConvertedByExtension) {
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    bool ffmpeg_on_path;
    bool converted;
  };
  const Case cases[] = {
      {"same extension, any case", "Death.OGG", "ouch.ogg", true, false},
      {"flac to wav with ffmpeg", "click.flac", "button.wav", true, true},
      {"flac to wav without ffmpeg", "click.flac", "button.wav", false, false},
      {"no extension", "sound", "ouch.ogg", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tools;
    const fs::path log = tools / "ffmpeg-args";
    if (c.ffmpeg_on_path) write_converting_ffmpeg(tools.path(), log);
    test::ScopedEnv path("PATH", tools.path().string());
    const fs::path src = home / "audio" / c.source;
    test::write_text(src, std::string("audio of ") + c.source);
    const fs::path dest = overlay("content/sounds") / c.target;
    fs::remove(dest);

    auto r = install_sound(paths, src, c.target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::string("Installed custom sound -> content/sounds/") + c.target + " (relaunch Sober to hear).");
    if (c.converted) {
      // ffmpeg writes into a private folder of ours, never below the
      // overlay; its output is then copied in.
      // The picked file reaches it only as its standard input.
      auto args = test::read_lines(log);
      ASSERT_EQ(args.size(), 10u);
      const fs::path output = args.back();
      args.pop_back();
      EXPECT_EQ(args, kFfmpegInputArgs);
      EXPECT_EQ(test::read_text(log.string() + ".stdin"), std::string("audio of ") + c.source);
      EXPECT_EQ(output.filename(), c.target);
      EXPECT_TRUE(output.is_absolute());
      EXPECT_FALSE(output.string().starts_with(paths.root.string())) << output;
      EXPECT_FALSE(fs::exists(output.parent_path())) << "the private folder stays behind";
      EXPECT_EQ(test::read_text(dest), "converted");
    } else {
      EXPECT_FALSE(fs::exists(log));
      EXPECT_EQ(test::read_text(dest), std::string("audio of ") + c.source);
    }
  }
}

TEST_F(Overlay, StalledFfmpegAndFcMatchEndAtTheirTimeOutWithAMessage) {
  // Stand-ins that never finish on their own, as ffmpeg does reading a FIFO.
  test::TempDir tools;
  test::write_script(tools.path(), "ffmpeg", "exec sleep 30\n");
  test::write_script(tools.path(), "fc-match", "exec sleep 30\n");
  test::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
  test::write_text(home / "in.flac", "x");
  const auto start = std::chrono::steady_clock::now();
  auto sound = install_sound(paths, home / "in.flac", "button.wav", std::chrono::milliseconds(300));
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error(), "ffmpeg conversion failed: it did not finish within 1 s.");
  EXPECT_FALSE(fs::exists(overlay("content/sounds/button.wav")));
  auto font = install_system_font(paths, "Fira Sans", std::chrono::milliseconds(300));
  ASSERT_FALSE(font);
  EXPECT_EQ(font.error(), "fc-match failed: it did not finish within 1 s.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a stand-in was waited out";
}

TEST_F(Overlay, SoundErrors) {
  // ffmpeg succeeds but leaves no output, or a 257 MiB one (sparse).
  const std::pair<const char*, std::string> silent[] = {
      {"exit 0\n", "ffmpeg could not convert the selected audio file."},
      {"for a in \"$@\"; do last=\"$a\"; done\ntruncate -s 257M \"$last\"\n", "Refusing to read "},
  };
  test::write_text(home / "in.flac", "x");
  for (const auto& [script, error] : silent) {
    test::TempDir tools;
    test::write_script(tools.path(), "ffmpeg", script);
    test::ScopedEnv path("PATH", tools.path().string() + ":/usr/bin:/bin");
    auto r = install_sound(paths, home / "in.flac", "button.wav");
    ASSERT_FALSE(r) << script;
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    EXPECT_FALSE(fs::exists(overlay("content/sounds/button.wav")));
  }

  auto missing = install_sound(paths, home / "none.ogg", "ouch.ogg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Audio file not found: " + (home / "none.ogg").string());

  test::write_fake_program(bin, "ffmpeg", {.argv_to = home / "log", .status = 1});
  test::ScopedEnv path("PATH", bin.string());
  test::write_text(home / "a.flac", "x");
  auto failed = install_sound(paths, home / "a.flac", "button.wav");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ffmpeg could not convert the selected audio file.");
}

TEST_F(Overlay, SoundTargetOutsideTheTableIsRefusedBeforeAnythingIsWritten) {
  // A recording ffmpeg shows that nothing was run either.
  write_converting_ffmpeg(bin, home / "log");
  test::ScopedEnv path("PATH", bin.string());
  test::write_text(home / "a.ogg", "audio");
  const char* refused[] = {"../../../escape.ogg", "/tmp/abs.ogg", "sub/ouch.ogg", "", "OUCH.ogg", "ouch.ogg ",
                           "ouch.ogg/../../x.ogg"};
  for (const char* target : refused) {
    SCOPED_TRACE(target);
    auto r = install_sound(paths, home / "a.ogg", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Unknown sound target: ") + target);
    EXPECT_FALSE(is_sound_target(target));
  }
  EXPECT_FALSE(fs::exists(overlay())) << "a refused target created folders";
  EXPECT_FALSE(fs::exists(home / "log"));
  EXPECT_FALSE(fs::exists(home.path().parent_path() / "escape.ogg"));

  for (const SoundTarget& t : kSoundTargets) {
    SCOPED_TRACE(t.file);
    EXPECT_TRUE(is_sound_target(t.file));
    auto r = install_sound(paths, home / "a.ogg", t.file);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(test::read_text(overlay("content/sounds/ouch.ogg")), "audio");
}

TEST_F(Overlay, ARelativeSourceReachesFfmpegOnlyAsItsInput) {
  // A name that would read as a URL is never handed to ffmpeg at all.
  write_converting_ffmpeg(bin, home / "log");
  test::ScopedEnv path("PATH", bin.string());
  test::write_text(home / "http:x.flac", "flac bytes");
  const fs::path cwd = fs::current_path();
  fs::current_path(home.path());
  auto r = install_sound(paths, "http:x.flac", "button.wav");
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error();
  auto args = test::read_lines(home / "log");
  ASSERT_FALSE(args.empty());
  args.pop_back();
  EXPECT_EQ(args, kFfmpegInputArgs);
  EXPECT_EQ(test::read_text(home.path() / "log.stdin"), "flac bytes");
}

// The real ffmpeg, reading each picked format from its standard input.
TEST_F(Overlay, RealFfmpegConvertsEveryPickedFormatFromItsStandardInput) {
  if (!platform::find_on_path("ffmpeg") || !platform::find_on_path("ffprobe")) {
    GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
  }
  auto make = [&](const fs::path& out, int seconds) {
    auto r = platform::run_process({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=" + std::to_string(seconds), out.string()});
    return r && r->status.success();
  };
  auto seconds_of = [](const fs::path& file) {
    platform::RunOptions o;
    o.capture_stdout = true;
    auto r = platform::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}, o);
    return r && r->status.success() ? std::stod(r->out) : -1.0;
  };
  for (const char* ext : {"wav", "flac", "mp3", "ogg"}) {
    const fs::path src = home / (std::string("picked.") + ext);
    ASSERT_TRUE(make(src, 2)) << "could not make " << src;
    for (const SoundTarget& t : kSoundTargets) {
      if (sound_extension(src) == sound_extension(fs::path(t.file))) continue;
      SCOPED_TRACE(std::string(ext) + " to " + std::string(t.file));
      auto r = install_sound(paths, src, t.file);
      ASSERT_TRUE(r) << r.error();
      EXPECT_NEAR(seconds_of(overlay("content/sounds") / t.file), 2.0, 0.1) << "the sound was cut or lost";
    }
  }
  // An M4A with its index at the end (ffmpeg's own default) cannot be read
  // from a pipe past what fits in its buffer: a failed conversion, not a
  // sound cut off after the first frames.
  fs::remove(overlay("content/sounds/ouch.ogg"));
  ASSERT_TRUE(make(home / "long.m4a", 120));
  auto cut = install_sound(paths, home / "long.m4a", "ouch.ogg");
  ASSERT_FALSE(cut) << "installed " << seconds_of(overlay("content/sounds/ouch.ogg")) << " s of a 120 s file";
  EXPECT_EQ(cut.error(), "ffmpeg could not convert the selected audio file.");
  EXPECT_FALSE(fs::exists(overlay("content/sounds/ouch.ogg")));
}

// ---- skybox ------------------------------------------------------------------

std::string jpeg_1024x256() {
  // Left half red, right half blue.
  std::vector<std::uint8_t> rgb(1024 * 256 * 3, 0);
  for (std::size_t y = 0; y < 256; ++y)
    for (std::size_t x = 0; x < 1024; ++x) rgb[(y * 1024 + x) * 3 + (x < 512 ? 0 : 2)] = 255;
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, 1024, 256, 3, rgb.data(), 90);
  return out;
}

TEST_F(Overlay, JpegSkyboxBecomesSixIdentical512RgbPngs) {
  const fs::path jpg = home / "Sky Photo.JPG";
  test::write_text(jpg, jpeg_1024x256());
  auto r = install_skybox(paths, jpg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Installed custom skybox (Sky Photo.JPG) across all 6 faces in Sober asset_overlay.");
  const std::string first = test::read_text(overlay("content/sky/sky512_bk.tex"));
  for (std::string_view face : kSkyboxFaces) EXPECT_EQ(test::read_text(overlay("content/sky") / face), first) << face;
  auto img = platform::decode_image(test::as_bytes(first), platform::ImageFormat::png);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 512u);
  EXPECT_EQ(img->height, 512u);
  EXPECT_EQ(img->channels, platform::Channels::rgb);
  EXPECT_EQ(img->bit_depth, 8);
  EXPECT_GT(img->sample(100, 300, 0), 240);
  EXPECT_LT(img->sample(100, 300, 2), 15);
  EXPECT_GT(img->sample(400, 300, 2), 240);
  EXPECT_LT(img->sample(400, 300, 0), 15);
}

TEST_F(Overlay, SkyboxKeepsGreyAlphaSixteenBit) {
  Image src = Image::blank(3, 2, platform::Channels::grey_alpha, 16);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) {
      src.set_sample(x, y, 0, 12345);
      src.set_sample(x, y, 1, 54321);
    }
  test::write_text(home / "g.png", *platform::encode_png(src));
  ASSERT_TRUE(install_skybox(paths, home / "g.png"));
  // .tex names no format; the bytes are PNG.
  auto face = platform::decode_image(test::as_bytes(test::read_text(overlay("content/sky/sky512_up.tex"))),
                                     platform::ImageFormat::png);
  ASSERT_TRUE(face) << face.error();
  EXPECT_EQ(face->channels, platform::Channels::grey_alpha);
  EXPECT_EQ(face->bit_depth, 16);
  EXPECT_EQ(face->width, 512u);
  EXPECT_EQ(face->sample(200, 300, 0), 12345);
  EXPECT_EQ(face->sample(511, 0, 1), 54321);
}

TEST_F(Overlay, SkyboxErrors) {
  auto missing = install_skybox(paths, home / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Invalid skybox image: No such file or directory");

  std::string huge("GIF89a\xff\xff\xff\xff\0\0\0", 13);
  test::write_text(home / "huge.gif", huge);
  auto big = install_skybox(paths, home / "huge.gif");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(),
            "Invalid skybox image: image is 65535 × 65535 pixels, which would need 16384 MiB decoded (the limit is "
            "256 MiB)");
  EXPECT_FALSE(fs::exists(overlay()));
}

// ---- list, remove, wipe ------------------------------------------------------

TEST_F(Overlay, ListIsSortedByRelativePathWithSizes) {
  EXPECT_TRUE(list_overlay_files(paths).empty());  // no overlay yet
  test::write_text(overlay("content/sounds/ouch.ogg"), "12345");
  test::write_text(overlay("content/fonts/GothamSSm-Bold.otf"), "123");
  test::write_text(overlay("content/fonts.txt"), "");
  test::write_text(overlay("a"), "1");
  const auto files = list_overlay_files(paths);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0], (OverlayFile{"a", overlay("a"), 1}));
  EXPECT_EQ(files[1].relative, "content/fonts.txt");
  EXPECT_EQ(files[2], (OverlayFile{"content/fonts/GothamSSm-Bold.otf", overlay("content/fonts/GothamSSm-Bold.otf"), 3}));
  EXPECT_EQ(files[3], (OverlayFile{"content/sounds/ouch.ogg", overlay("content/sounds/ouch.ogg"), 5}));

  EXPECT_TRUE(remove_overlay_file(paths, files[3].path));
  EXPECT_TRUE(remove_overlay_file(paths, files[3].path));  // already gone: ignored
  EXPECT_EQ(list_overlay_files(paths).size(), 3u);
  auto outside = remove_overlay_file(paths, overlay("../config.json"));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("Refusing to remove a file outside the asset overlay: ")) << outside.error();
}

// Links are the client's to plant: listed as entries, never walked, and
// removed as themselves.
TEST_F(Overlay, ListShowsLinksAsEntriesWithoutWalkingThem) {
  test::write_text(overlay("content/sky/sky512_bk.tex"), "sky");
  test::write_text(home / "shared/sounds/ouch.ogg", "ogg");
  fs::create_directory_symlink(home / "shared/sounds", overlay("content/sounds"));
  fs::create_directory_symlink(overlay(), overlay("content/sky/loop"));      // back to the top
  fs::create_directory_symlink(overlay("content"), overlay("content/again"));  // to its own parent
  fs::create_symlink(home / "missing", overlay("content/dangling"));

  const auto files = list_overlay_files(paths);
  std::vector<std::string> rel;
  for (const auto& f : files) rel.push_back(f.relative);
  EXPECT_EQ(rel, (std::vector<std::string>{"content/again", "content/dangling", "content/sky/loop",
                                           "content/sky/sky512_bk.tex", "content/sounds"}));

  ASSERT_TRUE(remove_overlay_file(paths, overlay("content/sounds")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(overlay("content/sounds"))));
  EXPECT_EQ(test::read_text(home / "shared/sounds/ouch.ogg"), "ogg");
}

TEST_F(Overlay, NonUtf8NamesAreReplaced) {
  test::write_text(overlay("content/b\xff.ogg"), "x");
  const auto files = list_overlay_files(paths);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relative, "content/b\xEF\xBF\xBD.ogg");
  EXPECT_EQ(files[0].path, overlay("content/b\xff.ogg"));
}

TEST_F(Overlay, WipeTwice) {
  test::write_text(overlay("content/fonts/x.ttf"), "x");
  auto first = wipe_overlay(paths);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Cleared entire Sober asset_overlay directory (all vanilla assets restored).");
  EXPECT_FALSE(fs::exists(overlay()));
  auto second = wipe_overlay(paths);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "Asset overlay directory is already clean.");
}

}  // namespace
}  // namespace kv::sober
