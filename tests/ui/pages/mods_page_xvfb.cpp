// The Mods page in the real window: installing the crosshair writes both
// cursor files into Sober's overlay under the temporary HOME and the file
// list shows them; "Wipe All" removes the overlay and empties the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "xvfb_support.h"
#include "ui/pages/mods_page.h"

namespace kv::ui {
namespace {

using namespace kv::ui::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pixels in the box clearly brighter than the box's darkest pixel: text on
// the dark glass shows up as such pixels, the glass alone does not.
int bright_pixels(const Rgb& shot, int x0, int y0, int x1, int y1) {
  auto lum = [&](int x, int y) {
    double v = 0;
    for (int ch = 0; ch < 3; ++ch) v += shot.px[(static_cast<std::size_t>(y) * 1397 + x) * 3 + ch];
    return v / 3;
  };
  double darkest = 255;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) darkest = std::min(darkest, lum(x, y));
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += lum(x, y) > darkest + 60 ? 1 : 0;
  return n;
}

TEST_F(XvfbWindow, InstallCrosshairListsBothCursorsAndWipeAllEmptiesTheList) {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  const fs::path overlay = root_ / "home/.var/app/org.vinegarhq.Sober/data/sober/asset_overlay";
  const fs::path cursors = overlay / "content/textures/Cursors/KeyboardMouse";
  const auto tabs = expected_tab_centres();

  start_program();
  const auto window = open_window("mods_0_start");
  ASSERT_TRUE(window);
  const auto start = screenshot(*window, "mods_0_start");
  ASSERT_TRUE(start);

  click(static_cast<int>(tabs[2][0]), static_cast<int>(tabs[2][1]));
  std::optional<Rgb> page;
  ASSERT_TRUE(kv::test::eventually([&] {
    page = screenshot(*window, "mods_1_empty");
    return page && brightest_tab(*page, tabs) == 2 && page->column_difference(*start) > 0.5;
  }, kWindowDeadline, kWindowPoll)) << "the Mods page did not appear";

  click_item(locate(Tab::mods, "Install Crosshair to Sober Overlay"));
  ASSERT_TRUE(kv::test::eventually([&] { return fs::exists(cursors / "ArrowCursor.png") && fs::exists(cursors / "ArrowFarCursor.png"); }, kWindowDeadline, kWindowPoll))
      << "the cursor files were not written; program said: " << program_stderr();
  EXPECT_GT(fs::file_size(cursors / "ArrowCursor.png"), 0u);
  EXPECT_EQ(fs::file_size(cursors / "ArrowCursor.png"), fs::file_size(cursors / "ArrowFarCursor.png"));

  // Where the list's rows land with a one-line status above them.
  const auto status_shown = [](App& app) {
    app.mods_page.state().status = ModsStatus{"Installed Blade (32 px) cursor to Sober asset_overlay (relaunch Sober to apply).",
                                      kSuccess};
  };
  const auto wipe = locate(Tab::mods, "Wipe All", status_shown);
  ASSERT_TRUE(wipe);
  const int list_top = static_cast<int>(wipe->bottom + 6.0f);
  const int right = static_cast<int>(wipe->right);
  // The second row's size text ends 32 points left of the column's edge
  // (24-point remove button, 8 points of space); its name starts at the left.
  const int row2_top = list_top + 32, row2_bottom = list_top + 50;
  const int size_left = right - 32 - 60, size_right = right - 32;
  const int name_left = right - 670, name_right = right - 400;

  std::optional<Rgb> listed;
  ASSERT_TRUE(kv::test::eventually([&] {
    listed = screenshot(*window, "mods_2_installed");
    return listed && bright_pixels(*listed, size_left, row2_top, size_right, row2_bottom) > 20;
  }, kWindowDeadline, kWindowPoll)) << "no second list row with a size appeared";
  EXPECT_GT(bright_pixels(*listed, name_left, row2_top, name_right, row2_bottom), 40) << "the row has no name";

  // The first click only asks: the button grows into "Click again to
  // confirm" and nothing is deleted.
  const int header_top = static_cast<int>(wipe->top), header_bottom = static_cast<int>(wipe->bottom);
  const int ask_left = static_cast<int>(wipe->right) - 170, ask_right = static_cast<int>(wipe->left) - 4;
  const int before_ask = bright_pixels(*listed, ask_left, header_top, ask_right, header_bottom);
  click_item(wipe);
  std::optional<Rgb> asking;
  int now_ask = before_ask;
  ASSERT_TRUE(kv::test::eventually([&] {
    asking = screenshot(*window, "mods_3_asking");
    now_ask = asking ? bright_pixels(*asking, ask_left, header_top, ask_right, header_bottom) : before_ask;
    return now_ask != before_ask;
  }, kWindowDeadline, kWindowPoll)) << "the button did not change after one click; bright pixels beside it: " << now_ask;
  EXPECT_TRUE(fs::exists(cursors / "ArrowCursor.png")) << "one click on Wipe All deleted the overlay";
  EXPECT_GT(bright_pixels(*asking, size_left, row2_top, size_right, row2_bottom), 20) << "the list emptied";

  // The second click, within 3 s, at the same place (the grown button keeps
  // its right edge), wipes.
  click_item(wipe);
  ASSERT_TRUE(kv::test::eventually([&] { return !fs::exists(overlay); }, kWindowDeadline, kWindowPoll)) << "Wipe All left the overlay in place";
  std::optional<Rgb> wiped;
  ASSERT_TRUE(kv::test::eventually([&] {
    wiped = screenshot(*window, "mods_4_wiped");
    return wiped && bright_pixels(*wiped, size_left, row2_top, size_right, row2_bottom) == 0;
  }, kWindowDeadline, kWindowPoll)) << "the list still shows a second row after the wipe";
  EXPECT_EQ(bright_pixels(*wiped, name_left, row2_top, name_right, row2_bottom), 0);
}

}  // namespace
}  // namespace kv::ui
