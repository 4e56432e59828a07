#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ui/app/fonts.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;

// The extension is compared without regard to case, so `.OTF` passes. "Inter" is refused wherever
// it occurs in the name: `PainterSans` fails because "painter" contains "inter". A bare `.ttf` is
// long enough to pass, while `a.t` and the empty path are not.
TEST(Fonts, CandidateRules) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/usr/share/fonts/DejaVuSans.ttf", true}, {"/f/Cantarell-VF.OTF", true},
               {"/f/Inter-Regular.ttf", false},          {"/f/PainterSans.ttf", false},
               {"/f/font.pfb", false},                   {"a.t", false},
               {".ttf", true},                           {"", false}};
  for (const auto& c : cases) EXPECT_EQ(font_candidate_acceptable(c.path), c.ok) << c.path;
}

// fc-match is replaced by a script that answers per family from a table.
TEST(Fonts, FirstAcceptableReadableFamilyWins) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kv_ui_fonts_" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  // Not a real font: the lookup hands back the bytes of the file without parsing them, so any
  // recognisable text will do.
  std::ofstream(dir / "Good.ttf") << "GOODFONT";
  {
    // The inner block closes the stream before the script is run. Until then its text may still
    // sit in the buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream s(dir / "bin" / "fc-match");
    // `$2` is the family asked for. One family gets an Inter path wrapped in blanks, one a failing
    // exit status, one a file that does not exist, and only Noto Sans a readable font. The search
    // has to step over the bad answers to reach it.
    s << "#!/bin/sh\n"
         "case \"$2\" in\n"
         "  'Plus Jakarta Sans') printf '  " << (dir / "Inter.ttf").string() << "\\n' ;;\n"
         "  'Fira Sans') exit 1 ;;\n"
         "  'Cantarell') printf '" << (dir / "missing.ttf").string() << "' ;;\n"
         "  'Noto Sans') printf '" << (dir / "Good.ttf").string() << "\\n' ;;\n"
         "  *) printf '/nowhere/x.ttf' ;;\n"
         "esac\n";
  }
  ::chmod((dir / "bin" / "fc-match").c_str(), 0755);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const auto found = find_font_data(kSansFamilies);
  // Only the first monospace family is asked for. It has no row of its own, so the script names a
  // path that does not exist and the result is empty.
  const auto none = find_font_data(std::span<const std::string_view>(kMonoFamilies).subspan(0, 1));
  ::setenv("PATH", saved.c_str(), 1);
  // The folder can go before the checks because `found` already holds the font's bytes. Cleaning
  // up first also means a failed ASSERT leaves nothing behind.
  fs::remove_all(dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "GOODFONT");
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace kv::ui
