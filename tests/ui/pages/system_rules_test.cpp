#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/kmod_job.h"
#include "headless.h"
#include "ui/base/input_event.h"
#include "ui/pages/system_rules.h"

// Designated initializers below leave the other members at their defaults on
// purpose; g++ 12 warns about each omitted one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::ui {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

using testing::button;
using testing::key;

// ---- sandbox rules --------------------------------------------------------

TEST(DeliverySandbox, GapRaisesTheMaximumOnlyBelowHalfASecond) {
  struct Case {
    const char* name;
    double max_before;
    std::uint64_t first_ns, second_ns;
    double max_after;
  };
  const Case cases[] = {
      {"600 ms apart: too long to count", 0.0, 1000 * kMs, 1600 * kMs, 0.0},
      {"600 ms apart keeps an earlier maximum", 2.5, 1000 * kMs, 1600 * kMs, 2.5},
      {"4 ms apart raises it", 0.0, 1000 * kMs, 1004 * kMs, 4.0},
      {"4 ms apart does not lower a larger one", 9.0, 1000 * kMs, 1004 * kMs, 9.0},
      {"exactly 500 ms is not below the limit", 0.0, 1000 * kMs, 1500 * kMs, 0.0},
      {"just under 500 ms counts", 0.0, 1000 * kMs, 1000 * kMs + 499'900'000, 499.9},
      {"same instant is a gap of 0", 0.0, 1000 * kMs, 1000 * kMs, 0.0},
      {"a clock that went back reads as 0", 1.0, 1000 * kMs, 900 * kMs, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverySandbox s;
    s.max_gap_ms = c.max_before;
    record_delivered_edge(s, "KEY_F", c.first_ns);
    EXPECT_DOUBLE_EQ(s.max_gap_ms, c.max_before) << "a first edge has no gap";
    record_delivered_edge(s, "BTN_LEFT", c.second_ns);
    EXPECT_NEAR(s.max_gap_ms, c.max_after, 1e-9);
    EXPECT_EQ(s.total, 2u);
    EXPECT_EQ(s.previous, c.second_ns);
    EXPECT_EQ(s.last_label, "BTN_LEFT");
  }
}

TEST(DeliverySandbox, RateCountsOnlyTheLastSecond) {
  DeliverySandbox s;
  for (std::uint64_t t : {0ull, 400ull, 500ull, 1000ull}) record_delivered_edge(s, "KEY_F", t * kMs);
  // Exactly one second old is still inside the window.
  EXPECT_EQ(s.recent.size(), 4u);
  record_delivered_edge(s, "KEY_F", 1450 * kMs);
  EXPECT_EQ(s.recent, (std::deque<std::uint64_t>{500 * kMs, 1000 * kMs, 1450 * kMs}));
  // The burst stops: the rate falls without new edges, the total does not.
  EXPECT_EQ(prune_delivered(s, 1900 * kMs), 2u);
  EXPECT_EQ(prune_delivered(s, 2451 * kMs), 0u);
  EXPECT_EQ(s.total, 5u);
}

TEST(DeliverySandbox, ResetClearsCountsButStaysArmed) {
  DeliverySandbox s;
  s.armed = true;
  record_delivered_edge(s, "KEY_F", 10 * kMs);
  record_delivered_edge(s, "KEY_F", 14 * kMs);
  ASSERT_EQ(sandbox_hint(s, "KWin Wayland"), "KEY_F");
  reset_sandbox(s);
  EXPECT_TRUE(s.armed);
  EXPECT_TRUE(s.recent.empty());
  EXPECT_FALSE(s.previous.has_value());
  EXPECT_EQ(sandbox_hint(s, "KWin Wayland"), "Sandbox armed \u2014 press or hold trigger now");
  EXPECT_EQ(total_tile_text(s.total), "0");
  EXPECT_EQ(max_gap_tile_text(s.max_gap_ms), "0.0 ms");
  // No gap reaches back across a reset.
  record_delivered_edge(s, "KEY_G", 20 * kMs);
  EXPECT_DOUBLE_EQ(s.max_gap_ms, 0.0);
}

TEST(DeliverySandbox, WhichEventsAreDeliveredEdges) {
  const SandboxArea area{100, 200, 300, 380};
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    std::optional<PointerPos> pointer;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"key press with the pointer outside", {key(GLFW_KEY_F, "F")}, PointerPos{5, 5}, {"KEY_F"}},
      {"key press with no pointer", {key(GLFW_KEY_SPACE, "SPACE")}, std::nullopt, {"KEY_SPACE"}},
      {"held key: only the first press",
       {key(GLFW_KEY_F, "F"), key(GLFW_KEY_F, "F", true, true), key(GLFW_KEY_F, "F", true, true),
        key(GLFW_KEY_F, "F", false)},
       std::nullopt,
       {"KEY_F"}},
      {"click inside", {button(0, "LEFT"), button(0, "LEFT", false)}, PointerPos{150, 250}, {"BTN_LEFT"}},
      {"click on the area's corner", {button(1, "RIGHT")}, PointerPos{300, 380}, {"BTN_RIGHT"}},
      {"click just outside", {button(0, "LEFT")}, PointerPos{300.5f, 250}, {}},
      {"click with no pointer", {button(0, "LEFT")}, std::nullopt, {}},
      {"arrival order kept",
       {key(GLFW_KEY_A, "A"), button(2, "MIDDLE"), key(GLFW_KEY_B, "B")},
       PointerPos{200, 300},
       {"KEY_A", "BTN_MIDDLE", "KEY_B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delivered_edge_labels(c.events, c.pointer, area), c.labels);
  }
}

TEST(DeliverySandbox, HintRateAndTiles) {
  DeliverySandbox s;
  EXPECT_EQ(sandbox_hint(s, "KWin Wayland"), "Click here to arm live KWin Wayland delivery counter");
  s.armed = true;
  EXPECT_EQ(sandbox_hint(s, "KWin Wayland"), "Sandbox armed \u2014 press or hold trigger now");
  s.last_label = "BTN_4";
  EXPECT_EQ(sandbox_hint(s, "KWin Wayland"), "BTN_4");

  EXPECT_EQ(rate_text(0), "0 delivered/s");
  EXPECT_EQ(rate_text(118), "118 delivered/s");
  EXPECT_EQ(rate_colour(0), kTextPrimary);
  EXPECT_EQ(rate_colour(1), kSuccess);
  EXPECT_EQ(total_tile_text(123456), "123456");
  EXPECT_EQ(max_gap_tile_text(4.0), "4.0 ms");
  EXPECT_EQ(max_gap_tile_text(12.36), "12.4 ms");
}

TEST(DeliverySandbox, CountsKeysAndClicksApart) {
  DeliverySandbox s;
  s.armed = true;
  record_delivered_edge(s, "KEY_F", 10 * kMs);
  record_delivered_edge(s, "BTN_LEFT", 18 * kMs);
  record_delivered_edge(s, "KEY_F", 26 * kMs);
  record_delivered_edge(s, "BTN_4", 30 * kMs);  // the trigger, clicked inside the area
  record_delivered_edge(s, "KEY_SPACE", 40 * kMs);
  EXPECT_EQ(s.total, 5u);
  EXPECT_EQ(s.keys, 3u);
  EXPECT_EQ(s.clicks, 2u);
  EXPECT_EQ(channel_counts_text(s.keys, s.clicks), "Keys: 3   Clicks: 2");
  reset_sandbox(s);
  EXPECT_EQ(s.keys, 0u);
  EXPECT_EQ(s.clicks, 0u);
}

// A sound desktop delivers the two channels' presses one for one; libinput's
// debouncing leaves about one click per trigger hold.
TEST(DeliverySandbox, ClicksFarBelowKeysReadAsMerged) {
  const std::tuple<const char*, std::uint64_t, std::uint64_t, bool, bool> cases[] = {
      {"3 s at 60/ch, merged to one click", 180, 1, true, true},
      {"merged, plus the trigger's own click", 180, 2, true, true},
      {"one for one", 180, 180, true, false},
      {"a few clicks lost at the area's edge", 180, 150, true, false},
      {"just under half", 41, 20, true, true},
      {"exactly half", 40, 20, true, false},
      {"too few keys to tell", 19, 1, true, false},
      {"the first count that tells", 20, 1, true, true},
      {"no click at all: the pointer was outside", 180, 0, true, false},
      {"single channel or keys on both", 180, 1, false, false},
  };
  for (const auto& [name, keys, clicks, mixed, merged] : cases)
    EXPECT_EQ(clicks_merged(keys, clicks, mixed), merged) << name;
}

TEST(DeliverySandbox, OnlyAKeyAndAClickChannelAreCompared) {
  const std::tuple<const char*, bool, const char*, const char*, bool> cases[] = {
      {"the defaults: F and the left button", true, "f", "BTN_LEFT", true},
      {"a click first, a key second", true, "BTN_LEFT", "g", true},
      {"single channel", false, "f", "BTN_LEFT", false},
      {"keys on both", true, "f", "g", false},
      {"buttons on both", true, "BTN_LEFT", "BTN_RIGHT", false},
      {"no secondary", true, "f", "none", false},
      {"an unknown primary is F", true, "no-such-key", "BTN_LEFT", true},
  };
  for (const auto& [name, dual, spam, secondary, mixed] : cases) {
    config::AppConfig c;
    c.dual_channel = dual;
    c.spam = spam;
    c.secondary_spam = secondary;
    EXPECT_EQ(channels_mix_keys_and_clicks(c), mixed) << name;
  }
}

// ---- manager and audit rules ----------------------------------------------

TEST(SystemRules, StatusDotsFollowTheModuleStatus) {
  diagnostics::KmodStatus s{.kernel_release = "6.9.3-zen1"};
  auto dots = kmod_status_dots(s);
  EXPECT_EQ(dots[0].text, "Kernel: 6.9.3-zen1");
  EXPECT_EQ(dots[0].colour, kTextPrimary);
  EXPECT_EQ(dots[1].text, "Headers: Missing");
  EXPECT_EQ(dots[1].colour, kWarning);
  EXPECT_EQ(dots[2].text, "DKMS: Optional");
  EXPECT_EQ(dots[2].colour, kTextMuted);
  EXPECT_EQ(dots[3].text, "Module: Not Loaded");
  EXPECT_EQ(dots[3].colour, kError);

  s.headers_present = s.dkms_present = s.device_present = true;
  dots = kmod_status_dots(s);
  EXPECT_EQ(dots[1].text, "Headers: Ready");
  EXPECT_EQ(dots[2].text, "DKMS: Ready");
  EXPECT_EQ(dots[2].colour, kSuccess);
  EXPECT_EQ(dots[3].text, "Module: Loaded (Perm)");
  EXPECT_EQ(dots[3].colour, kWarning);
  s.device_rw = true;
  dots = kmod_status_dots(s);
  EXPECT_EQ(dots[3].text, "Module: Active (RW)");
  EXPECT_EQ(dots[3].colour, kSuccess);
}

TEST(SystemRules, BuildButtonAndResultLine) {
  const Rgba8 accent = rgb(0xD4, 0x82, 0x34);
  EXPECT_EQ(build_button(false, false, accent).label, "Build & Load Kernel v2 (DKMS)");
  EXPECT_EQ(build_button(false, true, accent).label, "Rebuild & Reload Kernel v2 (DKMS)");
  EXPECT_EQ(build_button(false, true, accent).colour, accent);
  const auto running = build_button(true, true, accent);
  EXPECT_EQ(running.label, "Building & Loading Kernel v2...");
  EXPECT_EQ(running.colour, kWarning);
  EXPECT_FALSE(running.clickable);

  diagnostics::KmodStatus s{.headers_package = "linux-zen-headers"};
  // An unload says what it did, never that the module was built.
  const std::tuple<std::uint8_t, const char*, Rgba8> results[] = {
      {diagnostics::KmodJob::kSucceeded, "Kernel v2 Hard-IRQ module built and loaded.", kSuccess},
      {diagnostics::KmodJob::kFailed, "Kernel build did not complete.", kError},
      {diagnostics::KmodJob::kUnloaded, "Kernel v2 Hard-IRQ module unloaded.", kSuccess},
      {diagnostics::KmodJob::kUnloadFailed, "Kernel v2 Hard-IRQ module was not unloaded.", kError},
  };
  for (const auto& [result, text, colour] : results) {
    const auto shown = kmod_result_line(result, s);
    ASSERT_TRUE(shown) << text;
    EXPECT_EQ(shown->text, text);
    EXPECT_EQ(shown->colour, colour) << text;
  }
  auto line = kmod_result_line(diagnostics::KmodJob::kNoResult, s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->caption);
  EXPECT_EQ(line->text,
            "Prompts once via Polkit (pkexec): installs linux-zen-headers if needed, builds korvanteth.ko via DKMS "
            "(auto-rebuilds on kernel updates), installs udev rules & loads immediately.");
  // Loaded but not for this user: the node's group says who may open it.
  s.device_present = true;
  line = kmod_result_line(diagnostics::KmodJob::kNoResult, s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text,
            "/dev/korvanteth belongs to the input group (mode 0660): add yourself with sudo usermod -aG input $USER "
            "and log in again.");
  s.device_rw = true;
  EXPECT_FALSE(kmod_result_line(diagnostics::KmodJob::kNoResult, s).has_value());
}

// The portable build has no module to build: the button says why it is off,
// and the line under it says so too, until a module is loaded after all.
TEST(SystemRules, PortableBuildHasNoModuleToBuild) {
  constexpr std::string_view kPortable =
      "The kernel module is not part of the portable build: the engine sends its keys through /dev/uinput. To use "
      "the module, build it from Korvanteth's source tree (sudo bash kmod/install_kmod.sh $USER) or install the "
      "Debian package.";
  diagnostics::KmodStatus s{.headers_package = "linux-headers"};
  EXPECT_EQ(build_blocker(s), std::nullopt);
  s.portable_build = true;
  EXPECT_EQ(build_blocker(s), std::string(kPortable));
  auto line = kmod_result_line(diagnostics::KmodJob::kNoResult, s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->caption);
  EXPECT_EQ(line->text, kPortable);
  // A job's own result still shows.
  EXPECT_EQ(kmod_result_line(diagnostics::KmodJob::kFailed, s)->text, "Kernel build did not complete.");
  s.device_present = true;
  EXPECT_EQ(kmod_result_line(diagnostics::KmodJob::kNoResult, s)->text,
            "/dev/korvanteth belongs to the input group (mode 0660): add yourself with sudo usermod -aG input $USER "
            "and log in again.");
  s.device_present = false;
  s.install_script = "/home/u/src/korvanteth/kmod/install_kmod.sh";
  EXPECT_EQ(build_blocker(s), std::nullopt);
}

TEST(SystemRules, LevelColoursNoticesAndJobEnd) {
  EXPECT_EQ(audit_level_colour(diagnostics::AuditLevel::ok), rgb(0x4A, 0xDE, 0x80));
  EXPECT_EQ(audit_level_colour(diagnostics::AuditLevel::warn), rgb(0xFB, 0xBF, 0x24));
  EXPECT_EQ(audit_level_colour(diagnostics::AuditLevel::fail), rgb(0xF8, 0x71, 0x71));

  EXPECT_EQ(copied_fix_notice("CPU Frequency Governor"), "Copied fix command for CPU Frequency Governor to clipboard.");
  const std::optional<SystemNotice> n = SystemNotice{"x", 10'000 * kMs};
  EXPECT_FALSE(notice_visible(std::nullopt, 0));
  EXPECT_TRUE(notice_visible(n, 10'000 * kMs));
  EXPECT_TRUE(notice_visible(n, 12'999 * kMs));
  EXPECT_FALSE(notice_visible(n, 13'000 * kMs));

  EXPECT_TRUE(job_ended(true, false));
  EXPECT_FALSE(job_ended(false, false));
  EXPECT_FALSE(job_ended(true, true));
  EXPECT_FALSE(job_ended(false, true));
}

TEST(FocusUi, SandboxFocusLine) {
  EXPECT_EQ(sandbox_focus_line("", false), "Focus: followed while the engine runs");
  EXPECT_EQ(sandbox_focus_line("Sober has the focus · X11 (EWMH)", false), "Focus: Sober has the focus · X11 (EWMH)");
  EXPECT_EQ(sandbox_focus_line("Korvanteth has the focus (sandbox armed) · X11 (EWMH)", true),
            "Focus: Korvanteth has the focus (sandbox armed) · X11 (EWMH) · this window counts as a target while armed");
  EXPECT_EQ(sandbox_focus_line("Focus suspend unavailable on sway (Wayland): keys go to whichever window has the focus",
                               false),
            "Focus suspend unavailable on sway (Wayland): keys go to whichever window has the focus");
}

}  // namespace
}  // namespace kv::ui
