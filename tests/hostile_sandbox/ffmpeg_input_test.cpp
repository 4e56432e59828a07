// A picked "sound" that is really a list of other files for ffmpeg (its
// concat format, recognised by content whatever the file's name). Given the
// file by name with the file protocol allowed, ffmpeg follows the list and
// converts whatever it names, through a link the sandbox planted in its
// own folder too, into the overlay, where the sandbox reads it. Needs the
// real ffmpeg.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "sober/mods/overlay_assets.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A mono 16-bit PCM WAV of `samples` samples of a square wave.
std::string wav(std::uint32_t samples) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  u32(36 + samples * 2);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  out += "data";
  u32(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) u16((i / 20) % 2 ? 0x2000 : 0xE000);
  return out;
}

TEST(FfmpegInput, AListNamingAnotherFileConvertsNothing) {
  if (!platform::find_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    fs::path pick;  // relative to home
    std::string list;
  };
  const Case cases[] = {
      // In Sober's folder, through a link to the user's music the sandbox
      // planted beside it.
      {"list in Sober's folder", ".var/app/org.vinegarhq.Sober/data/sober/Death.flac",
       "ffconcat version 1.0\nfile 'music/private.wav'\n"},
      // A downloaded "sound" elsewhere, naming a file below its own folder.
      {"list in the user's downloads", "Downloads/Death.flac", "ffconcat version 1.0\nfile 'Music/private.wav'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path home = tmp / "home";
    const auto paths = sober::SoberPaths::under(home, tmp / "cfg");
    test::write_text(home / "Music" / "private.wav", wav(8000));
    test::write_text(home / "Downloads" / "Music" / "private.wav", wav(8000));
    fs::create_directories(paths.root / "data" / "sober");
    fs::create_symlink(home / "Music", paths.root / "data" / "sober" / "music");
    test::write_text(home / c.pick, c.list);

    const auto result = sober::install_sound(paths, home / c.pick, "button.wav");
    EXPECT_FALSE(fs::exists(paths.asset_overlay / "content" / "sounds" / "button.wav"))
        << "ffmpeg converted the file the list named into the overlay";
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error(), "ffmpeg could not convert the selected audio file.");
  }
}

}  // namespace
}  // namespace kv
