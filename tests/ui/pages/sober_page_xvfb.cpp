// The Sober page in the real window: with a Sober tree under the temporary
// HOME and a fake flatpak on PATH, "Apply & Backup" writes config.json and
// the frame-rate cap and shows its notices; "Restore .bak" brings the first
// state back. Screenshots of both sub-pages stay in the build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/fake_program.h"
#include "sober/launcher/sober_files.h"
#include "sober/launcher/sober_paths.h"
#include "xvfb_support.h"

namespace kv::ui {
namespace {

using namespace kv::ui::testing;
using namespace std::chrono_literals;

// Pixels of the status line's success green (#4ADE80) in a band.
int green_pixels(const Rgb& shot, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, 761); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, 1397); ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1397 + x) * 3;
      const int r = shot.px[i], g = shot.px[i + 1], b = shot.px[i + 2];
      if (g > 150 && g > r + 50 && g > b + 30) ++n;
    }
  }
  return n;
}

TEST_F(XvfbWindow, SoberApplyWritesTheFilesAndRestoreBringsThemBack) {
  const auto paths = sober::SoberPaths::under(root_ / "home", root_ / "config" / "glimmerhold");
  const std::string original_json = R"({"mine": true})";
  const std::string original_xml = "<Properties>\n  <int name=\"FramerateCap\">60</int>\n</Properties>\n";
  kv::test::write_text(paths.config_json, original_json);
  kv::test::write_text(paths.global_basic_settings, original_xml);
  // The page probes Sober with flatpak; a fake answers so nothing real runs.
  const fs::path bin = root_ / "bin";
  kv::test::write_script(bin / "flatpak", "exit 0\n");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  kv::test::ScopedEnv path_env("PATH", bin.string() + ":" + old_path);

  const auto tabs = expected_tab_centres();
  const auto apply = locate(Tab::sober, "Apply & Backup", [](App& a) { a.sober_page.state().subpage = SoberSubpage::quality; });
  const auto quality_chip = locate(Tab::sober, "Quality & FFlags");
  ASSERT_TRUE(apply && quality_chip);

  start_program();
  const auto window = open_window("sober_0_start");
  ASSERT_TRUE(window);
  click(static_cast<int>(tabs[1][0]), static_cast<int>(tabs[1][1]));
  std::optional<Rgb> launcher;
  ASSERT_TRUE(kv::test::eventually([&] {
    launcher = screenshot(*window, "sober_1_launcher_live");
    return launcher && brightest_tab(*launcher, tabs) == 1;
  }, kWindowDeadline, kWindowPoll)) << "the Sober tab never showed";

  click_item(quality_chip);
  std::optional<Rgb> before;
  ASSERT_TRUE(kv::test::eventually([&] {
    before = screenshot(*window, "sober_2_quality_fflags");
    return before && before->column_difference(*launcher) > 0.5;
  }, kWindowDeadline, kWindowPoll)) << "the Quality & FFlags sub-page never showed";
  const int status_x0 = static_cast<int>(apply->left), status_y0 = static_cast<int>(apply->bottom) + 2;
  const int green_before = green_pixels(*before, status_x0, status_y0, 1377, status_y0 + 40);

  click_item(apply);
  ASSERT_TRUE(kv::test::eventually([&] {
    return sober::read_framerate_cap(paths.global_basic_settings) == 240u &&
           kv::test::read_text(paths.config_json).find("\"graphics_optimization_mode\": \"quality\"") !=
               std::string::npos;
  }, kWindowDeadline, kWindowPoll)) << "Apply & Backup did not write Sober's files\n" << program_stderr();
  EXPECT_EQ(kv::test::read_text(sober::backup_path_for(paths.config_json)), original_json);
  EXPECT_EQ(kv::test::read_text(sober::backup_path_for(paths.global_basic_settings)), original_xml);
  EXPECT_NE(kv::test::read_text(paths.config_json).find("\"mine\": true"), std::string::npos) << "merged, not replaced";
  std::optional<Rgb> applied;
  EXPECT_TRUE(kv::test::eventually([&] {
    applied = screenshot(*window, "sober_3_applied");
    return applied && green_pixels(*applied, status_x0, status_y0, 1377, status_y0 + 40) > green_before + 40;
  }, kWindowDeadline, kWindowPoll)) << "no success notices under the buttons";

  const auto restore = locate(Tab::sober, "Restore .bak", [](App& a) { a.sober_page.state().subpage = SoberSubpage::quality; });
  ASSERT_TRUE(restore) << "the restore button is not labelled Restore .bak with backups present";
  click_item(restore);
  EXPECT_TRUE(kv::test::eventually([&] {
    return kv::test::read_text(paths.config_json) == original_json &&
           kv::test::read_text(paths.global_basic_settings) == original_xml;
  }, kWindowDeadline, kWindowPoll)) << "Restore .bak did not bring the first state back";
  (void)screenshot(*window, "sober_4_restored");
}

}  // namespace
}  // namespace kv::ui
