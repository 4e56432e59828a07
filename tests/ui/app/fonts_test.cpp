#include "ui/app/fonts.h"

#include <gtest/gtest.h>
#include <imgui_freetype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kv::ui {
namespace {

namespace fs = std::filesystem;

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
  const fs::path dir = fs::temp_directory_path() / ("kv_ui_fonts_" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "Good.ttf") << "GOODFONT";
  {
    std::ofstream s(dir / "bin" / "fc-match");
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
  const auto none = find_font_data(std::span<const std::string_view>(kMonoFamilies).subspan(0, 1));
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "GOODFONT");
  EXPECT_FALSE(none);
}

// A wedged fc-match (a font cache being rebuilt) holds the lookups at most
// until their shared deadline, and nothing is found.
TEST(Fonts, AWedgedFontconfigEndsAtTheSharedDeadline) {
  const fs::path dir = fs::temp_directory_path() / ("kv_ui_fonts_wedged_" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  {
    std::ofstream s(dir / "bin" / "fc-match");
    s << "#!/bin/sh\nexec sleep 30\n";
  }
  ::chmod((dir / "bin" / "fc-match").c_str(), 0755);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const FontDeadline deadline = start + std::chrono::milliseconds(1500);
  const auto sans = find_font_data(kSansFamilies, deadline);
  const auto faces = find_fallback_faces(kFallbackScripts, deadline);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
  EXPECT_FALSE(sans);
  EXPECT_TRUE(faces.empty());
  // Five families and five scripts at 5 s each would be 50 s.
  EXPECT_LT(took, 10.0) << "the lookups went on past their deadline";
}

TEST(Fonts, FallbackMatchNeedsTheLanguageAndAFontFile) {
  struct Case {
    const char* answer;
    const char* lang;
    std::optional<std::pair<std::string, int>> expect;
  } cases[] = {
      {"/f/VL-Gothic.ttf\n0\nja|ko\n", "ja", std::pair<std::string, int>{"/f/VL-Gothic.ttf", 0}},
      {"/f/NotoSansCJK.ttc\n2\nzh-cn|zh-tw|ja\n", "zh-cn", std::pair<std::string, int>{"/f/NotoSansCJK.ttc", 2}},
      {"/f/DejaVuSans.ttf\n0\naa|ru|uk\n", "ja", std::nullopt},  // fc-match's answer when nothing covers it
      {"/f/NotoSansCJK.ttc\n0\nzh-tw\n", "zh", std::nullopt},    // a prefix is not the language
      {"/f/Font.pfb\n0\nja\n", "ja", std::nullopt},
      {"/f/Font.ttf\nx\nja\n", "ja", std::nullopt},
      {"/f/Font.ttf\n0\n", "ja", std::nullopt},
      {"", "ja", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_match(c.answer, c.lang), c.expect) << c.answer;
}

// Pinned games and servers named in another script draw as glyphs, not "?":
// with the system's fonts found as the window finds them, the body-text face
// holds every letter of a Cyrillic and a Japanese place name.
TEST(Fonts, CyrillicAndJapaneseNamesHaveGlyphs) {
  const std::vector<FallbackFace> faces = find_fallback_faces();
  bool have_ru = false, have_ja = false;
  for (const auto& f : faces) {
    have_ru = have_ru || f.script == "ru";
    have_ja = have_ja || f.script == "ja";
  }
  if (!have_ru || !have_ja)
    GTEST_SKIP() << "no installed font covers " << (have_ru ? "" : "Cyrillic ") << (have_ja ? "" : "Japanese")
                 << " (scripts/setup.sh installs fonts-dejavu-core and fonts-vlgothic)";
  const auto sans = find_font_data(kSansFamilies);
  const std::u32string names[] = {U"Москва Сити RP", U"東京タワー 脱出"};
  auto glyphs_missing = [&](const std::vector<FallbackFace>& with) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    register_fonts(*io.Fonts, sans, std::nullopt, with);
    EXPECT_TRUE(io.Fonts->Build());
    std::string missing;
    for (const float size : {12.0f, 13.5f, 14.0f})
      for (const auto& name : names)
        for (const char32_t c : name)
          if (c != U' ' && ui_font(size)->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr)
            missing += "U+" + std::to_string(static_cast<unsigned>(c)) + "@" + std::to_string(size) + " ";
    ImGui::DestroyContext(ctx);
    return missing;
  };
  EXPECT_EQ(glyphs_missing(faces), "");
  EXPECT_NE(glyphs_missing({}), "") << "the main face alone already had the Japanese glyphs: the check proves nothing";
}

}  // namespace
}  // namespace kv::ui
