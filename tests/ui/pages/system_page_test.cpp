#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/kmod_job.h"
#include "headless.h"
#include "ui/app/app.h"
#include "ui/pages/system_page.h"
#include "ui/pages/system_rules.h"
#include "ui/widgets/widgets.h"

// Designated initializers below leave the other members at their defaults on
// purpose; g++ 12 warns about each omitted one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::ui {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

using testing::button;
using testing::key;

// ---- the page, driven headless ----------------------------------------------

class SystemPageTest : public testing::TempConfigTest {
 protected:
  void SetUp() override {
    frame();
    frame();  // child areas settle their size in the second frame
  }

  // One frame; the left button's press or release since the last frame
  // arrives as an event too, as the window reports it.
  void frame(std::vector<InputEvent> events = {}) {
    const bool down = ImGui::GetIO().MouseDown[0];
    if (down != was_down_) events.push_back(button(GLFW_MOUSE_BUTTON_LEFT, "LEFT", down));
    was_down_ = down;
    events_ = std::move(events);
    h.frame(page, Tab::system);
  }

  void click_at(float x, float y) { testing::click_at(h.ui, x, y, [&] { frame(); }); }
  void click_item(std::string_view label) {
    ASSERT_TRUE(testing::click(h.ui, label, [&] { frame(); })) << label << " was not drawn";
  }

  const DeliverySandbox& sandbox() const { return page.state().sandbox; }
  SandboxArea area() const { return page.state().sandbox_area; }
  SystemPage::State& st() { return page.state(); }

  bool was_down_ = false;
  std::vector<InputEvent> events_;
  MachineFacts machine_;
  StatusRefresh status_{sober::SoberPaths::detect(), false};
  testing::PageHarness h;
  SystemPage page{{.status = status_, .machine = machine_, .frame_events = events_}};
};

TEST_F(SystemPageTest, SandboxCountsOnlyOnceArmedAndClicksOnlyInside) {
  const SandboxArea a = area();
  ASSERT_GT(a.right - a.left, 100.0f);
  EXPECT_FLOAT_EQ(a.bottom - a.top, 180.0f);
  EXPECT_FALSE(page.animating());

  // Before arming: presses change nothing.
  h.ui.mouse_at(a.left + 20, a.top + 20);
  frame({key(GLFW_KEY_F, "F"), key(GLFW_KEY_F, "F", false)});
  EXPECT_EQ(sandbox().total, 0u);
  EXPECT_FALSE(sandbox().armed);

  // A click inside arms it; the arming click itself is not an edge.
  click_at((a.left + a.right) * 0.5f, (a.top + a.bottom) * 0.5f);
  EXPECT_TRUE(sandbox().armed);
  EXPECT_EQ(sandbox().total, 0u);
  EXPECT_TRUE(page.animating()) << "an armed sandbox repaints at 33 ms";

  // A key press counts with the pointer far outside; its repeats do not.
  h.ui.mouse_at(5, 5);
  frame({key(GLFW_KEY_F, "F"), key(GLFW_KEY_F, "F", true, true), key(GLFW_KEY_F, "F", true, true)});
  EXPECT_EQ(sandbox().total, 1u);
  EXPECT_EQ(sandbox().last_label, "KEY_F");

  // A click outside the area is not counted, one inside is.
  click_at(a.left - 30, a.top + 10);
  EXPECT_EQ(sandbox().total, 1u);
  click_at(a.left + 10, a.bottom - 10);
  EXPECT_EQ(sandbox().total, 2u);
  EXPECT_EQ(sandbox().last_label, "BTN_LEFT");
  EXPECT_EQ(sandbox().recent.size(), 2u);

  // Reset keeps it armed and clears the counts.
  click_item("Reset");
  EXPECT_TRUE(sandbox().armed);
  EXPECT_EQ(sandbox().total, 0u);
  EXPECT_TRUE(sandbox().last_label.empty());
}

// The shell hands the frame's events to the page it shows: the sandbox of a
// page not shown counts nothing.
TEST_F(SystemPageTest, EventsCountOnlyWhileThePageIsShown) {
  App app{config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = false}};
  app.tab = Tab::system;
  auto run = [&](std::vector<InputEvent> events) {
    FrameInput in;
    in.events = std::move(events);
    h.ui.raw_frame([&] { app.frame(in, nullptr); });
  };
  run({});
  run({});
  const SandboxArea a = app.system_page.state().sandbox_area;
  h.ui.mouse_at(a.left + 10, a.top + 10);
  run({});
  h.ui.mouse_down(true);
  run({button(GLFW_MOUSE_BUTTON_LEFT, "LEFT")});
  h.ui.mouse_down(false);
  run({button(GLFW_MOUSE_BUTTON_LEFT, "LEFT", false)});
  const DeliverySandbox& sandbox = app.system_page.state().sandbox;
  ASSERT_TRUE(sandbox.armed);
  app.tab = Tab::clash;
  run({key(GLFW_KEY_F, "F")});
  EXPECT_EQ(sandbox.total, 0u);
  app.tab = Tab::system;
  run({key(GLFW_KEY_F, "F")});
  EXPECT_EQ(sandbox.total, 1u);
}

TEST_F(SystemPageTest, CopyFixPutsThatItemsFixOnTheClipboard) {
  status_.diagnostics().audit = {
      {.title = "CPU Frequency Governor",
       .value = "powersave",
       .detail = "d1",
       .fix = "sudo cpupower frequency-set -g performance",
       .level = diagnostics::AuditLevel::warn},
      {.title = "Compositor & Window Session",
       .value = "KDE (wayland)",
       .detail = "d2",
       .fix = std::nullopt,
       .level = diagnostics::AuditLevel::ok},
      {.title = "Network qdisc (Bufferbloat)",
       .value = "pfifo_fast",
       .detail = "d3",
       .fix = "sudo sysctl -w net.core.default_qdisc=fq_codel",
       .level = diagnostics::AuditLevel::warn},
  };
  frame();
  frame();
  const auto& buttons = st().fix_buttons;
  ASSERT_EQ(buttons.size(), 3u);
  ASSERT_TRUE(buttons[0] && buttons[2]);
  EXPECT_FALSE(buttons[1].has_value()) << "an item without a fix has no button";

  ImGui::SetClipboardText("");
  click_at(buttons[2]->centre_x(), buttons[2]->centre_y());
  EXPECT_STREQ(ImGui::GetClipboardText(), "sudo sysctl -w net.core.default_qdisc=fq_codel");
  ASSERT_TRUE(st().notice);
  EXPECT_EQ(st().notice->text, "Copied fix command for Network qdisc (Bufferbloat) to clipboard.");
  EXPECT_FALSE(st().pending_fix.has_value());

  // The notice line now sits above the list and moves it down.
  frame();
  click_at(buttons[0]->centre_x(), buttons[0]->centre_y());
  EXPECT_STREQ(ImGui::GetClipboardText(), "sudo cpupower frequency-set -g performance");
}

// Keys far ahead of clicks with dual channel on: the sandbox says the
// desktop merges the clicks and offers the audit's fix.
TEST_F(SystemPageTest, MergedClicksShowTheWarningWithTheFix) {
  const SandboxArea a = area();
  click_at(a.left + 10, a.top + 10);  // arms
  ASSERT_TRUE(sandbox().armed);
  ASSERT_TRUE(h.config.dual_channel);
  h.ui.mouse_at(a.left + 30, a.top + 30);
  std::vector<InputEvent> keys;
  for (int i = 0; i < 19; ++i) keys.push_back(key(GLFW_KEY_F, "F"));
  frame(keys);
  frame({button(GLFW_MOUSE_BUTTON_LEFT, "LEFT")});
  frame();
  EXPECT_EQ(sandbox().keys, 19u);
  EXPECT_EQ(sandbox().clicks, 1u);
  EXPECT_FALSE(st().sandbox_fix_button) << "19 keys are too few to tell";

  frame({key(GLFW_KEY_F, "F")});
  frame();
  const auto fix = st().sandbox_fix_button;
  ASSERT_TRUE(fix) << "no warning with 20 keys and 1 click";
  EXPECT_GE(fix->top, a.bottom) << "the warning sits under the area";

  ImGui::SetClipboardText("");
  click_at(fix->centre_x(), fix->centre_y());
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), std::string(diagnostics::kLibinputQuirkFix));
  ASSERT_TRUE(st().notice);
  EXPECT_EQ(st().notice->text, "Copied fix command for Desktop Input (libinput) to clipboard.");
  EXPECT_EQ(sandbox().clicks, 1u) << "the Copy Fix click is outside the area";

  // Single channel: nothing to compare.
  h.config.dual_channel = false;
  frame();
  EXPECT_FALSE(st().sandbox_fix_button);
  h.config.dual_channel = true;
  click_item("Reset");
  frame();
  EXPECT_FALSE(st().sandbox_fix_button) << "Reset clears the warning";
}

TEST_F(SystemPageTest, CopyCliAndABuildWithoutTheScript) {
  ASSERT_FALSE(status_.diagnostics().kmod.install_script.has_value());
  click_item("Copy CLI");
  EXPECT_STREQ(ImGui::GetClipboardText(), "sudo bash kmod/install_kmod.sh \"$USER\"");
  ASSERT_TRUE(st().notice);
  EXPECT_EQ(st().notice->text, "Copied 1-command Kernel v2 DKMS installer to clipboard.");

  // Without the install script the build fails at once and starts nothing.
  click_item("Build & Load Kernel v2 (DKMS)");
  const auto& job = *st().job;
  EXPECT_FALSE(job.running.load());
  EXPECT_EQ(job.result(), diagnostics::KmodJob::kFailed);
  EXPECT_EQ(job.log_lines(),
            std::vector<std::string>{"[error] Could not locate kmod/install_kmod.sh next to the korvanteth binary."});
}

// The portable build has no module: its build button is off, a click starts
// nothing and leaves no failure behind.
TEST_F(SystemPageTest, PortableBuildStartsNoBuild) {
  status_.diagnostics().kmod.portable_build = true;
  frame();
  click_item("Build & Load Kernel v2 (DKMS)");
  const auto& job = *st().job;
  EXPECT_FALSE(job.running.load());
  EXPECT_EQ(job.result(), diagnostics::KmodJob::kNoResult);
  EXPECT_TRUE(job.log_empty());
}

// With live sources the job-end check re-reads the machine: a status the
// page was holding is replaced when a job goes from running to idle.
TEST(SystemPageLive, AJobThatEndsRefreshesTheDiagnostics) {
  kv::test::TempDir dir;
  kv::test::ScopedEnv config_home{"XDG_CONFIG_HOME", dir.path().string()};
  testing::HeadlessUi ui;
  App app(config::AppConfig{}, AppOptions{.frameless = true, .have_gl = false, .find_fonts = false, .live_sources = true});
  app.tab = Tab::system;
  auto run = [&] { ui.raw_frame([&] { app.frame(FrameInput{}, nullptr); }); };
  const auto idle = [&] { return !app.jobs.any_busy(); };
  // The first reading comes from a worker a few frames after start.
  ASSERT_TRUE(testing::run_until_idle(run, idle));
  const std::string real_release = app.status.diagnostics().kmod.kernel_release;
  ASSERT_FALSE(real_release.empty());

  app.system_page.state().job->running.store(true);
  run();
  EXPECT_EQ(app.next_repaint_ms(), 33) << "a running job repaints at 33 ms";
  app.status.diagnostics().kmod.kernel_release = "stale";
  run();
  EXPECT_EQ(app.status.diagnostics().kmod.kernel_release, "stale") << "no refresh while the job runs";
  app.system_page.state().job->running.store(false);
  ASSERT_TRUE(testing::run_until_idle(run, idle));
  EXPECT_EQ(app.status.diagnostics().kmod.kernel_release, real_release);
}

}  // namespace
}  // namespace kv::ui
