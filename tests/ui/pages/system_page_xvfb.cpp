// The System page in the real window on a virtual X server: a click arms the
// delivery sandbox and key presses sent through the X server are counted
// (the rate turns green); "Copy Fix" puts the fix on the X clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless.h"
#include "xvfb_support.h"
#include "diagnostics/audit.h"
#include "diagnostics/kmod_status.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/app/app.h"
#include "ui/pages/system_page.h"

namespace kv::ui {
namespace {

using namespace kv::ui::testing;
using namespace std::chrono_literals;

// Where the System page puts the sandbox and the audit's fix buttons, laid
// out headless with the same fonts, configuration and machine.
struct SystemLayout {
  SandboxArea area;
  std::vector<std::optional<ItemRect>> fix_buttons;
  std::vector<diagnostics::AuditItem> audit;
};

// Pixels of the rate's green (#4ADE80) text inside a rectangle.
int green_pixels(const Rgb& shot, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1397 + static_cast<std::size_t>(x)) * 3;
      const int r = shot.px[i], g = shot.px[i + 1], b = shot.px[i + 2];
      if (g > 150 && g - r > 60 && g - b > 40) ++n;
    }
  }
  return n;
}

class SystemWindow : public XvfbWindow {
 protected:
  SystemLayout layout() {
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    HeadlessUi ui;
    App app(config::load_config(config_file()),
            AppOptions{.frameless = true, .have_gl = false, .find_fonts = true, .live_sources = true});
    app.tab = Tab::system;
    // The machine's readings arrive from a worker a few frames in.
    const auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); };
    EXPECT_TRUE(run_until_idle(run, [&] { return !app.jobs.any_busy(); }));
    for (int i = 0; i < 3; ++i) run();
    return {app.system_page.state().sandbox_area, app.system_page.state().fix_buttons, app.status.diagnostics().audit};
  }

  // Presses and releases F `count` times through the X server's test
  // extension (real input, as a compositor delivers it), in the background.
  platform::ChildProcess key_stream(int count) {
    platform::SpawnOptions o;
    o.in = o.out = o.err = platform::Stream::Null;
    o.env = env();
    auto p = platform::spawn_process(
        {"xdotool", "key", "--delay", "40", "--repeat", std::to_string(count), "f"}, o);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : platform::ChildProcess{};
  }

  // The rate line: centred on the area, 18 points above its middle.
  int rate_green(const Rgb& shot, const SandboxArea& a) const {
    const int cy = static_cast<int>((a.top + a.bottom) * 0.5f - 18.0f);
    return green_pixels(shot, static_cast<int>(a.left) + 4, cy - 22, static_cast<int>(a.right) - 4, cy + 22);
  }
};

TEST_F(SystemWindow, ArmedSandboxCountsKeysAndCopyFixFillsTheClipboard) {
  if (!platform::find_on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  const auto tabs = expected_tab_centres();
  const SystemLayout where = layout();
  ASSERT_GT(where.area.right - where.area.left, 200.0f);

  start_program();
  const auto window = open_window("system_0_start");
  ASSERT_TRUE(window);
  click(static_cast<int>(tabs[4][0]), static_cast<int>(tabs[4][1]));
  std::optional<Rgb> unarmed;
  ASSERT_TRUE(kv::test::eventually([&] {
    unarmed = screenshot(*window, "system_1_unarmed");
    return unarmed && brightest_tab(*unarmed, tabs) == 4;
  }, kWindowDeadline, kWindowPoll)) << "the System tab never showed";

  // Unarmed, key presses reach the window but are not counted: the rate
  // stays white however often the screen is looked at meanwhile.
  {
    platform::ChildProcess keys = key_stream(25);
    int worst = 0;
    for (int i = 0; i < 3; ++i) {
      if (auto shot = screenshot(*window, "system_1_unarmed_keys")) worst = std::max(worst, rate_green(*shot, where.area));
    }
    (void)keys.wait(30000ms);
    EXPECT_EQ(worst, 0) << "an unarmed sandbox counted key presses";
  }

  // A click inside the area arms it; then every press turns the rate green.
  click(static_cast<int>(where.area.left + 40), static_cast<int>(where.area.bottom - 20));
  platform::ChildProcess keys = key_stream(150);
  std::optional<Rgb> counting;
  int green = 0;
  const bool counted = kv::test::eventually([&] {
        counting = screenshot(*window, "system_2_counting");
        green = counting ? rate_green(*counting, where.area) : 0;
        return green > 40;
      }, 30000ms, kWindowPoll);
  EXPECT_TRUE(counted) << "no delivered edges shown; green pixels in the rate line: " << green
                       << "; program said: " << program_stderr();
  (void)keys.wait(60000ms);
  // Without new presses the rate falls back to 0 (white) within about a second.
  EXPECT_TRUE(kv::test::eventually([&] {
        auto shot = screenshot(*window, "system_3_after");
        return shot && rate_green(*shot, where.area) == 0;
      }, 20000ms, kWindowPoll))
      << "the rate did not fall back after the presses stopped";

  // "Copy Fix" of the first item that has one.
  std::size_t item = where.audit.size();
  for (std::size_t i = 0; i < where.audit.size(); ++i) {
    if (where.audit[i].fix && i < where.fix_buttons.size() && where.fix_buttons[i]) {
      item = i;
      break;
    }
  }
  ASSERT_LT(item, where.audit.size()) << "no audit item with a fix on this machine";
  click_item(where.fix_buttons[item]);
  // The green notice line appears above the audit list for 3 s. The band
  // above the button holds only the title and separator when the item is the
  // list's first (as wherever the kernel module is not loaded).
  if (item == 0) {
    const ItemRect row = *where.fix_buttons[item];
    int notice_green = 0;
    EXPECT_TRUE(kv::test::eventually([&] {
          auto shot = screenshot(*window, "system_4_copied");
          notice_green = shot ? green_pixels(*shot, 30, static_cast<int>(row.top) - 80, 500, static_cast<int>(row.top) - 4)
                              : 0;
          return notice_green > 30;
        }, 15000ms, kWindowPoll))
        << "no notice shown; green pixels above the list: " << notice_green;
  }
  // The module's fix names the installer that the program found beside its
  // own executable, which this test process (elsewhere in the build tree)
  // may not find: work it out for the program's path.
  std::string want = *where.audit[item].fix;
  if (where.audit[item].title == "Kernel v2 Hard-IRQ Module") {
    diagnostics::KmodProbe probe;
    probe.executable = std::filesystem::path(KV_BINARY);
    diagnostics::AuditInputs inputs;
    inputs.kmod = diagnostics::read_kmod_status(probe);
    want = diagnostics::run_audit(inputs).front().fix.value_or(want);
  }
  std::string clip;
  EXPECT_TRUE(kv::test::eventually([&] {
        clip = run({"xclip", "-o", "-selection", "clipboard"}, 5000ms).value_or("");
        return clip == want;
      }, 30000ms, kWindowPoll))
      << "clipboard holds \"" << clip << "\", expected \"" << want << "\"";
}

}  // namespace
}  // namespace kv::ui
