// The real window stays live while outside programs hang: a flatpak that
// takes seconds to answer `info` or `kill` holds no frame.
#include <algorithm>
#include <iterator>

#include "xvfb_support.h"

namespace kv::ui::testing {
namespace {

class ResponsiveWindow : public XvfbWindow {};

TEST_F(ResponsiveWindow, AStuckFlatpakLeavesTheTabsAnswering) {
  // A flatpak that answers after 6 s and leaves a mark when it does.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path marks = root_ / "flatpak.done";
  {
    std::ofstream script(bin / "flatpak");
    script << "#!/bin/sh\nsleep 6\necho \"$1\" >> '" << marks.string() << "'\n";
  }
  fs::permissions(bin / "flatpak", fs::perms::owner_all);
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  const auto tabs = expected_tab_centres();
  // Only the program under test meets the slow flatpak.
  extra_env_.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));

  start_program();
  const auto window = open_window("responsive_0_start");
  ASSERT_TRUE(window);
  // Start-up's own status read is under way or done; wait for it to end so
  // the clicks below each start a fresh one.
  ASSERT_TRUE(wait_until([&] { return fs::exists(marks); }, 60000ms)) << program_state();
  const auto marks_now = [&] {
    std::ifstream in(marks);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  const int before = marks_now();

  // The System tab reads Sober's status again (flatpak info, 6 s here); the
  // tabs go on switching meanwhile.
  const auto switch_to = [&](int tab, const std::string& shot) {
    const auto start = std::chrono::steady_clock::now();
    click(static_cast<int>(tabs[tab][0]), static_cast<int>(tabs[tab][1]));
    const bool shown = wait_until(
        [&] {
          auto page = screenshot(*window, shot);
          return page && brightest_tab(*page, tabs) == tab;
        },
        4000ms);
    return std::pair{shown, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  };
  const auto [system_shown, system_s] = switch_to(4, "responsive_1_system");
  EXPECT_TRUE(system_shown) << "the System tab did not show within 4 s; " << program_state();
  const auto [clash_shown, clash_s] = switch_to(0, "responsive_2_clash");
  EXPECT_TRUE(clash_shown) << "the Clash tab did not show within 4 s; " << program_state();
  EXPECT_EQ(marks_now(), before) << "both tab switches were seen only after flatpak had answered (" << system_s
                                 << " s, " << clash_s << " s)";
  // And the read still ends, with flatpak's answer.
  EXPECT_TRUE(wait_until([&] { return marks_now() > before; }, 30000ms)) << program_state();
}

}  // namespace
}  // namespace kv::ui::testing
