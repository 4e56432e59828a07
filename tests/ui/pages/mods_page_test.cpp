#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "headless.h"
#include "support/temp_dir.h"
#include "sober/mods/crosshair.h"
#include "ui/app/app.h"
#include "ui/pages/mods_page.h"
#include "ui/pages/mods_rules.h"
#include "ui/widgets/confirm_click.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

namespace fs = std::filesystem;

// ---- the page, driven headless -----------------------------------------------

class ModsPageTest : public testing::TempConfigTest {
 protected:
  fs::path overlay(const fs::path& rel = {}) const {
    return rel.empty() ? paths.asset_overlay : paths.asset_overlay / rel;
  }
  void put(const fs::path& rel, std::size_t bytes) {
    fs::create_directories(overlay(rel).parent_path());
    std::ofstream(overlay(rel), std::ios::binary) << std::string(bytes, 'x');
  }
  static std::vector<std::string> names(const std::vector<sober::OverlayFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.relative);
    return out;
  }
  std::vector<std::string> listed() const { return names(st().overlay_files); }
  ModsPage::State& st() { return page.state(); }
  const ModsPage::State& st() const { return page.state(); }

  void run() { h.frame(page, Tab::mods); }
  // A press and release at (x, y), without waiting for what it starts.
  void press_at(float x, float y) {
    testing::press_at(h.ui, x, y, [&] { run(); });
  }
  void click_at(float x, float y) {
    testing::click_at(h.ui, x, y, [&] { run(); });
    ASSERT_TRUE(h.settle([&] { run(); })) << "a job did not end";
  }
  // Clicks the widget recorded under `label`.
  void click_item(std::string_view label) {
    ASSERT_TRUE(testing::click(h.ui, label, [&] { run(); })) << label << " was not drawn";
    ASSERT_TRUE(h.settle([&] { run(); })) << "a job did not end";
  }
  GlassPanel left_inner() const {
    return column_inner(layout_panels(0, 0, 1397, 761, Tab::mods, SoberSubpage::launcher, h.config.panel_radius)[1]);
  }

  sober::SoberPaths paths = sober::SoberPaths::under(dir_ / "home", dir_ / "cfg");
  testing::PageHarness h;
  ModsPage page{paths};
};

// The shell reads the list when the Mods tab is clicked, current or not.
TEST_F(ModsPageTest, TabClickReadsTheList) {
  put("content/sounds/ouch.ogg", 2048);
  put("content/fonts/GothamSSm-Bold.otf", 100);
  App app{config::AppConfig{},
          AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false}};
  app.sober_paths = paths;
  app.tab = Tab::clash;
  auto frame = [&] { h.ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); };
  frame();
  ASSERT_TRUE(app.mods_page.state().overlay_files.empty());
  const auto mods_tab = app.tab_centres[static_cast<std::size_t>(Tab::mods)];
  testing::click_at(h.ui, mods_tab[0], mods_tab[1], frame);
  ASSERT_EQ(app.tab, Tab::mods);
  EXPECT_EQ(names(app.mods_page.state().overlay_files),
            (std::vector<std::string>{"content/fonts/GothamSSm-Bold.otf", "content/sounds/ouch.ogg"}));
  EXPECT_EQ(app.mods_page.state().overlay_files[1].size, 2048u);

  // A click on the tab that is already current reads the folder again.
  put("content/sky/sky512_up.tex", 10);
  testing::click_at(h.ui, mods_tab[0], mods_tab[1], frame);
  EXPECT_EQ(app.mods_page.state().overlay_files.size(), 3u);
}

TEST_F(ModsPageTest, WipeAllAsksOnceThenEmptiesTheList) {
  put("content/sounds/ouch.ogg", 2048);
  put("content/sky/sky512_up.tex", 10);
  page.refresh_list();
  ASSERT_EQ(listed().size(), 2u);

  // One click only asks; the second, within three seconds, wipes.
  click_item("Wipe All");
  EXPECT_TRUE(fs::exists(overlay("content/sky/sky512_up.tex"))) << "one click wiped the overlay";
  EXPECT_EQ(listed().size(), 2u);
  click_item(kConfirmLabel);
  EXPECT_TRUE(st().overlay_files.empty());
  EXPECT_FALSE(fs::exists(overlay()));
  ASSERT_TRUE(st().status);
  EXPECT_EQ(st().status->text, "Cleared entire Sober asset_overlay directory (all vanilla assets restored).");
  EXPECT_EQ(st().status->colour, kSuccess);

  click_item("Wipe All");
  click_item(kConfirmLabel);
  EXPECT_EQ(st().status->text, "Asset overlay directory is already clean.");
  EXPECT_TRUE(st().overlay_files.empty());
}

// The sandbox adds files as fast as Wipe All removes them: the removal runs
// on its job while the window keeps drawing, and ends with the line that
// says the folder is still changing.
TEST_F(ModsPageTest, WipeAllAgainstARefillingSandboxRunsOnAJobAndSaysItIsStillChanging) {
  put("content/sounds/ouch.ogg", 10);
  page.refresh_list();
  std::atomic<bool> stop{false};
  std::atomic<long> added{0};
  const fs::path sounds = overlay("content/sounds");
  std::vector<std::thread> writers;
  for (int k = 0; k < 3; ++k) {
    writers.emplace_back([&, k] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (long i = 0; !stop && std::chrono::steady_clock::now() < until; ++i) {
        const fs::path file = sounds / ("f" + std::to_string(k) + "_" + std::to_string(i));
        if (!std::ofstream(file).put('x')) {
          // Removed: made again, and filled at once.
          std::error_code ec;
          fs::create_directories(sounds, ec);
          if (!std::ofstream(file).put('x')) continue;
        }
        ++added;
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, writers};
  // A wipe that caught the folder empty while the writers were held off
  // the processor (a loaded machine) has done its job; the next one, once
  // they are adding again, meets them again.
  const std::string changing = "still changing";
  for (int attempt = 0; attempt < 10; ++attempt) {
    const long before = added;
    const auto resumed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (added < before + 100 && std::chrono::steady_clock::now() < resumed)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    click_item("Wipe All");  // arms the confirmation
    run();
    const auto confirm = find_item_rect(kConfirmLabel);
    ASSERT_TRUE(confirm);
    press_at(confirm->centre_x(), confirm->centre_y());
    h.ui.mouse_at(-100, -100);
    ASSERT_TRUE(h.jobs.busy(JobKind::overlay_removal)) << "Wipe All did not start its job";
    int frames = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (h.jobs.busy(JobKind::overlay_removal) && std::chrono::steady_clock::now() < until) {
      run();
      ++frames;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(h.jobs.busy(JobKind::overlay_removal)) << "Wipe All did not end within 90 s";
    ASSERT_TRUE(st().status);
    std::printf("[ measured ] Wipe All against %ld added files: %d frames drawn while it ran: %s\n", added.load(),
                frames, st().status->text.c_str());
    if (st().status->text.find(changing) == std::string::npos) continue;
    EXPECT_GT(frames, 20) << "the window drew only " << frames << " frames while Wipe All ran";
    break;
  }
  EXPECT_NE(st().status->text.find(changing), std::string::npos) << st().status->text;
  EXPECT_EQ(st().status->colour, kError);
}

TEST_F(ModsPageTest, OpenFolderSaysWhyItRefusesALinkedOverlay) {
  kv::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
  kv::test::ScopedEnv path("PATH", (dir_ / "bin").string());
  const fs::path outside = dir_ / "home" / "Documents";
  fs::create_directories(outside);
  fs::create_directories(overlay().parent_path());
  fs::create_symlink(outside, overlay());
  click_item("Open Folder");
  ASSERT_TRUE(st().status);
  EXPECT_EQ(st().status->text, "Refusing to follow a link: " + overlay().string());
  EXPECT_EQ(st().status->colour, kError);
}

TEST_F(ModsPageTest, AnErrorKeepsTheHeldListAndANoticeReadsItAgain) {
  // A plain file where the cursor folder's ancestor must go.
  put("content/textures", 5);
  put("a.txt", 1);
  page.refresh_list();
  const auto before = listed();
  ASSERT_EQ(before, (std::vector<std::string>{"a.txt", "content/textures"}));
  put("b.txt", 1);  // on disk only: the held list is stale on purpose

  click_item("Install Crosshair to Sober Overlay");
  ASSERT_TRUE(st().status);
  EXPECT_TRUE(st().status->text.starts_with("Failed creating cursor overlay dir: "))
      << st().status->text;
  EXPECT_EQ(st().status->colour, kError);
  EXPECT_EQ(listed(), before);

  click_item("Reset Fonts");
  EXPECT_EQ(st().status->text, "No custom font overlay installed.");
  EXPECT_EQ(st().status->colour, kSuccess);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt", "b.txt", "content/textures"}));
}

TEST_F(ModsPageTest, InstallWritesBothCursorsAndListsThem) {
  h.config.crosshair.size_px = 48;
  click_item("Install Crosshair to Sober Overlay");
  ASSERT_TRUE(st().status);
  EXPECT_EQ(st().status->text,
            "Installed Blade (48 px) cursor to Sober asset_overlay (relaunch Sober to apply).");
  const std::string dir = "content/textures/Cursors/KeyboardMouse/";
  EXPECT_EQ(listed(), (std::vector<std::string>{dir + "ArrowCursor.png", dir + "ArrowFarCursor.png"}));
  for (const auto& f : st().overlay_files) {
    EXPECT_EQ(f.size, fs::file_size(f.path)) << f.relative;
    EXPECT_GT(f.size, 0u);
  }
}

TEST_F(ModsPageTest, RemoveButtonDeletesTheFileAndTheNextFrameNoLongerListsIt) {
  put("content/fonts/a.ttf", 10);
  put("content/sounds/ouch.ogg", 20);
  page.refresh_list();
  // The last row's button is the one recorded last.
  click_item("##remove");
  EXPECT_TRUE(fs::exists(overlay("content/sounds/ouch.ogg"))) << "one click removed the file";
  EXPECT_EQ(listed().size(), 2u);
  click_item(kConfirmLabel);
  EXPECT_FALSE(fs::exists(overlay("content/sounds/ouch.ogg")));
  EXPECT_EQ(listed(), std::vector<std::string>{"content/fonts/a.ttf"});
  EXPECT_FALSE(st().pending_removal);
  EXPECT_FALSE(st().status) << "a removal puts nothing on the status line";
}

// A link planted in the overlay is one entry: listed, never walked, and its
// removal removes the link alone. Removing through a linked folder is
// refused with a line on the status.
TEST_F(ModsPageTest, ALinkedFolderIsOneEntryAndRemovalNeverReachesItsTarget) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "boot_id") << "keep";
  fs::create_directories(overlay());
  fs::create_directory_symlink(outside, overlay("k"));
  page.refresh_list();
  EXPECT_EQ(listed(), std::vector<std::string>{"k"});

  st().pending_removal = overlay("k") / "boot_id";
  page.remove_pending_file();
  ASSERT_TRUE(st().status);
  EXPECT_EQ(st().status->text, "Refusing to follow a link: " + overlay("k").string());
  EXPECT_EQ(st().status->colour, kError);
  EXPECT_TRUE(fs::exists(outside / "boot_id"));

  st().pending_removal = st().overlay_files.at(0).path;
  page.remove_pending_file();
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_FALSE(st().pending_removal);
  EXPECT_TRUE(fs::exists(outside / "boot_id"));
}

TEST_F(ModsPageTest, ReplaceSoundUsesThePickedFileAndTheTargetAndACancelDoesNothing) {
  test::ScopedEnv path("PATH", (dir_ / "no-tools").string());  // no ffmpeg: copied as it is
  const fs::path flac = dir_ / "click.flac";
  std::ofstream(flac, std::ios::binary) << "flac bytes";
  std::vector<std::string> titles;
  std::optional<fs::path> answer;
  st().pick = [&](const sober::PickerSpec& picker) {
    titles.emplace_back(picker.title);
    return answer;
  };
  click_item("Replace Sound");
  EXPECT_EQ(titles, std::vector<std::string>{"Select Custom Audio File"});
  EXPECT_FALSE(st().status) << "no file chosen: nothing happens";
  EXPECT_FALSE(fs::exists(overlay()));

  answer = flac;
  st().sound_target = "button.wav";
  click_item("Replace Sound");
  ASSERT_TRUE(st().status);
  EXPECT_EQ(st().status->text, "Installed custom sound -> content/sounds/button.wav (relaunch Sober to hear).");
  EXPECT_EQ(listed(), std::vector<std::string>{"content/sounds/button.wav"});

  answer = dir_ / "missing.ogg";
  click_item("Replace Sound");
  EXPECT_EQ(st().status->text, "Audio file not found: " + (dir_ / "missing.ogg").string());
  EXPECT_EQ(st().status->colour, kError);
  EXPECT_EQ(listed(), std::vector<std::string>{"content/sounds/button.wav"});
}

TEST_F(ModsPageTest, SoundDropDownSetsTheTargetToTheChosenFileName) {
  run();
  const auto replace = find_item_rect("Replace Sound");
  ASSERT_TRUE(replace);
  // The drop-down is the 210-point box left of "Replace Sound".
  const float combo_x = replace->left - 10.0f - 105.0f;
  const float combo_y = replace->centre_y();
  std::vector<std::string> chosen;
  for (float y = replace->bottom + 2.0f; y < replace->bottom + 200.0f; y += 4.0f) {
    click_at(combo_x, combo_y);  // opens the list
    const std::string before = st().sound_target;
    click_at(combo_x, y);
    if (st().sound_target != before) chosen.push_back(st().sound_target);
  }
  // Walking down the open list picks the targets in table order (each line
  // is hit several times; only changes are recorded).
  std::vector<std::string> expected;
  for (const auto& t : sober::kSoundTargets)
    if (t.file != sober::kDefaultSoundTarget) expected.emplace_back(t.file);
  ASSERT_FALSE(chosen.empty()) << "no line of the drop-down was hit";
  EXPECT_EQ(chosen, expected);
  EXPECT_FALSE(st().status) << "choosing a target runs nothing";
}

TEST_F(ModsPageTest, CanvasSliderNear33StoresAnEven34AndSaves) {
  run();
  const auto r = find_item_rect("Cursor Canvas Size");
  ASSERT_TRUE(r);
  // A little past 33: the pointer lands on whole points, and exactly 33 could
  // come out a hair below it (the rule at 33 itself is tested above).
  const float f = (33.3f - 16.0f) / 48.0f;
  click_at(r->left + 8.0f + f * (r->right - r->left - 16.0f), r->centre_y());
  EXPECT_EQ(h.config.crosshair.size_px, 34u);
  EXPECT_EQ(config::load_config().crosshair.size_px, 34u) << "saved in the frame of the change";
}

TEST_F(ModsPageTest, SwatchAndStyleChipClicksSetTheCrosshairAndSave) {
  // The swatches have no label; the second one ("Pure White") sits 30 points
  // right of the first, which starts 12 points right of the 152-point preview.
  const GlassPanel inner = left_inner();
  const float x = inner.left + 152.0f + 12.0f + 30.0f + 12.0f;
  for (float y = inner.top + 60.0f; y < inner.top + 260.0f && h.config.crosshair.color_hex == "#D48234"; y += 4.0f)
    click_at(x, y);
  EXPECT_EQ(h.config.crosshair.color_hex, "#FFFFFF");
  EXPECT_EQ(st().colour_text, std::optional<std::string>("#FFFFFF"));
  EXPECT_EQ(config::load_config().crosshair.color_hex, "#FFFFFF");

  click_item("T-Sight");
  EXPECT_EQ(h.config.crosshair.style, config::CrosshairStyle::t_sight);
  const config::AppConfig saved = config::load_config();
  EXPECT_EQ(saved.crosshair.style, config::CrosshairStyle::t_sight);
  EXPECT_EQ(saved.crosshair.color_hex, "#FFFFFF");
}

TEST_F(ModsPageTest, ColourInputAppliesOnEnterOrFocusLossAndOnlyValidText) {
  ImGuiIO& io = ImGui::GetIO();
  auto press = [&](ImGuiKey key) { h.ui.press(key, [&] { run(); }); };
  const GlassPanel inner = left_inner();
  // The colour input, in the 6-point gap between the first two swatches so
  // that the sweep clicks no swatch on its way down.
  const float x = inner.left + 152.0f + 12.0f + 27.0f;
  auto activate_input = [&] {
    run();
    for (float y = inner.top + 60.0f; y < inner.top + 280.0f && !io.WantTextInput; y += 4.0f) click_at(x, y);
    return io.WantTextInput;
  };

  const struct {
    const char* typed;
    bool enter;  // else: leave the field with a click on empty space
    const char* stored;
  } cases[] = {
      {"#38bdf8", true, "#38bdf8"},
      {"38BDF8", true, "#38bdf8"},
      {"#A3E635", false, "#A3E635"},
      {"#A3E63", false, "#A3E635"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string before = h.config.crosshair.color_hex;
    ASSERT_TRUE(activate_input()) << "the colour input was not found";
    press(ImGuiKey_End);
    for (int i = 0; i < 9; ++i) press(ImGuiKey_Backspace);
    io.AddInputCharactersUTF8(c.typed);
    run();
    EXPECT_EQ(h.config.crosshair.color_hex, before) << "applied before Enter or leaving the field";
    if (c.enter) {
      press(ImGuiKey_Enter);
    } else {
      click_at(inner.left + 400.0f, inner.top + 6.0f);  // beside the title: nothing to click there
    }
    run();
    EXPECT_FALSE(io.WantTextInput);
    EXPECT_EQ(st().colour_text, std::optional<std::string>(c.typed));
    EXPECT_EQ(h.config.crosshair.color_hex, c.stored);
    EXPECT_EQ(config::load_config().crosshair.color_hex, h.config.crosshair.color_hex);
  }
  for (const auto& p : kColourPresets) EXPECT_FALSE(swatch_marked("#38bdf8", p)) << p.name;
}

TEST_F(ModsPageTest, EveryControlFitsInsideItsColumn) {
  st().status = ModsStatus{"Installed Blade (32 px) cursor to Sober asset_overlay (relaunch Sober to apply).",
                                    kSuccess};
  run();
  run();
  const auto panels = layout_panels(0, 0, 1397, 761, Tab::mods, SoberSubpage::launcher, h.config.panel_radius);
  const struct {
    const char* label;
    int column;
  } items[] = {{"Restore Vanilla Cursor", 1}, {"Import Custom PNG", 1}, {"Install Crosshair to Sober Overlay", 1},
               {"Center Pinpoint Dot", 1},    {"T-Sight", 1},           {"Reset Fonts", 2},
               {"Custom Skybox", 2},          {"Wipe All", 2},          {"Open Folder", 2}};
  for (const auto& it : items) {
    const auto r = find_item_rect(it.label);
    ASSERT_TRUE(r) << it.label;
    const GlassPanel inner = column_inner(panels[static_cast<std::size_t>(it.column)]);
    EXPECT_GE(r->left, inner.left - 0.5f) << it.label;
    EXPECT_LE(r->right, inner.right + 0.5f) << it.label;
    EXPECT_GE(r->top, inner.top) << it.label;
    EXPECT_LE(r->bottom, inner.bottom) << it.label;
  }
  // The list area below the header keeps at least its minimum height.
  const auto wipe = find_item_rect("Wipe All");
  ASSERT_TRUE(wipe);
  EXPECT_LE(wipe->bottom + 6.0f + 160.0f, column_inner(panels[2]).bottom);
}

}  // namespace
}  // namespace kv::ui
