// The window names this player's machine, never another one: every page is
// drawn headless under made-up machine facts and the texts it paints are
// read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "headless.h"
#include "ui/app/app.h"
#include "ui/base/machine_facts.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

// Facts of machines this program was first written on; none may show on
// another machine.
const char* const kForeign[] = {"7.3.5", "-zen", "KWin", "KDE", "4070", "3440", "Konsole"};

class MachineTexts : public testing::TempConfigTest {
 protected:
  testing::HeadlessUi ui_;
  App app_{config::AppConfig{},
           AppOptions{.frameless = true, .have_gl = false, .find_fonts = true, .live_sources = false}};

  // Draws every page (both Sober sub-pages) and returns all painted texts.
  std::vector<std::string> all_texts() {
    std::vector<std::string> texts;
    constexpr auto kLauncher = SoberSubpage::launcher;
    const std::pair<Tab, SoberSubpage> views[] = {{Tab::clash, kLauncher}, {Tab::sober, kLauncher},
                                                  {Tab::sober, SoberSubpage::quality}, {Tab::mods, kLauncher},
                                                  {Tab::studio, kLauncher}, {Tab::system, kLauncher}};
    for (const auto& [tab, subpage] : views) {
      app_.tab = tab;
      app_.sober_page.state().subpage = subpage;
      ui_.raw_frame([&] { app_.frame(FrameInput{}, nullptr); });  // settle the layout
      record_drawn_texts(true);
      ui_.raw_frame([&] { app_.frame(FrameInput{}, nullptr); });
      texts.insert(texts.end(), drawn_texts().begin(), drawn_texts().end());
      record_drawn_texts(false);
    }
    return texts;
  }

  static bool shows(const std::vector<std::string>& texts, std::string_view text) {
    return std::ranges::find(texts, text) != texts.end();
  }
};

TEST_F(MachineTexts, EveryPageNamesTheMachineItRunsOn) {
  app_.status.diagnostics().kmod.kernel_release = "6.1.0-31-amd64";
  app_.status.diagnostics().kmod.headers_package = "linux-headers-amd64";
  app_.machine = MachineFacts{.gpu = "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)",
                              .monitor = MonitorSize{2560, 1080},
                              .session = {.current_desktop = "ubuntu:GNOME", .session_type = "x11"}};
  const std::vector<std::string> texts = all_texts();
  ASSERT_GT(texts.size(), 100u) << "the pages drew almost nothing";

  for (const std::string& t : texts) {
    for (const char* foreign : kForeign) EXPECT_EQ(t.find(foreign), std::string::npos) << "\"" << t << "\"";
  }
  EXPECT_TRUE(shows(texts, "Kernel v2 Hard-IRQ Manager (6.1.0-31-amd64 DKMS)"));
  EXPECT_TRUE(shows(texts, "Click here to arm live Mutter X11 delivery counter"));
  EXPECT_TRUE(shows(texts, "Eliminates blurry X11 scaling on this 2560\u00d71080 monitor"));
  EXPECT_TRUE(shows(texts,
                    "Off = Vulkan (recommended for AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)); "
                    "On = OpenGL fallback"));
  EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) { return t.starts_with("Prompts once via Polkit"); }));
}

TEST_F(MachineTexts, UnknownFactsReadAsNeutralWords) {
  app_.status.diagnostics().kmod.kernel_release = "";
  app_.machine = MachineFacts{};
  const std::vector<std::string> texts = all_texts();
  for (const std::string& t : texts) {
    for (const char* foreign : kForeign) EXPECT_EQ(t.find(foreign), std::string::npos) << "\"" << t << "\"";
  }
  EXPECT_TRUE(shows(texts, "Kernel v2 Hard-IRQ Manager (DKMS)"));
  EXPECT_TRUE(shows(texts, "Click here to arm live compositor delivery counter"));
  EXPECT_TRUE(shows(texts, "Eliminates blurry display scaling on this monitor"));
  EXPECT_TRUE(shows(texts, "Off = Vulkan (recommended); On = OpenGL fallback"));
}

TEST(MachineFacts, SessionWordsTable) {
  struct Case {
    std::optional<std::string> desktop, type;
    const char* compositor;
  };
  const Case cases[] = {
      {"KDE", "wayland", "KWin Wayland"},
      {"ubuntu:GNOME", "wayland", "Mutter Wayland"},
      {"Hyprland", "wayland", "Hyprland Wayland"},
      {"sway", std::nullopt, "Sway"},
      {"SomeNewDesktop", "x11", "SomeNewDesktop X11"},
      {std::nullopt, "wayland", "Wayland"},
      {std::nullopt, "tty", "compositor"},
      {"", "", "compositor"},
      {std::nullopt, std::nullopt, "compositor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compositor_word(diagnostics::SessionInfo{c.desktop, c.type}), c.compositor)
        << c.desktop.value_or("-") << " / " << c.type.value_or("-");
  }
  EXPECT_EQ(monitor_phrase(MonitorSize{1920, 1080}), "1920\u00d71080 monitor");
  EXPECT_EQ(monitor_phrase(MonitorSize{0, 1080}), "monitor");
  EXPECT_EQ(monitor_phrase(std::nullopt), "monitor");
}

}  // namespace
}  // namespace kv::ui
