// --audit run as the real program.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/temp_dir.h"

// Options are spelled with designated initializers; the rest keep their
// defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "platform/process.h"

namespace kv::diagnostics {
namespace {

using kv::test::TempDir;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(AuditMode, PrintsHeaderAndThreeLineItemsAndExitsZero) {
  TempDir home;
  const auto run =
      platform::run_process({KV_BINARY, "--audit"}, {.capture_stdout = true,
                                                     .capture_stderr = true,
                                                     .timeout = std::chrono::seconds(60),
                                                     .env = {{"HOME", home.path().string()},
                                                             {"XDG_CONFIG_HOME", home.path("config").string()},
                                                             {"XDG_CURRENT_DESKTOP", "KDE"},
                                                             {"XDG_SESSION_TYPE", "wayland"}}});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status.code, 0) << run->err;
  ASSERT_FALSE(run->out.empty());
  EXPECT_EQ(run->out.back(), '\n');

  const auto lines = split_lines(run->out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Korvanteth v3 Linux Latency Audit:");

  const std::vector<std::string> titles = {
      "Kernel v2 Hard-IRQ Module",   "x86-64 Raw Syscall Assembly", "/dev/uinput & Sober Pre-Bind",
      "CPU Frequency Governor",      "USB Mouse Polling Rate",      "Sober FramerateCap",
      "Network qdisc (Bufferbloat)", "Compositor & Window Session", "Desktop Input (libinput)",
      "Game Focus Suspend"};
  const std::regex head(R"(^  \[( OK |WARN|FAIL)\] (.{28}) -> (.*)$)");
  std::vector<std::string> values;
  std::size_t i = 1;
  for (const std::string& title : titles) {
    ASSERT_LT(i + 1, lines.size()) << "report ends before " << title;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, head)) << lines[i];
    std::string padded = title;
    padded.resize(28, ' ');
    EXPECT_EQ(m[2].str(), padded);
    values.push_back(m[3].str());
    // Detail: nine spaces, then text that is not a fix.
    EXPECT_TRUE(lines[i + 1].starts_with("         ")) << lines[i + 1];
    EXPECT_FALSE(lines[i + 1].starts_with("         Fix: ")) << lines[i + 1];
    EXPECT_GT(lines[i + 1].size(), 9u);
    i += 2;
    if (i < lines.size() && lines[i].starts_with("         Fix: ")) ++i;
  }
  EXPECT_EQ(i, lines.size()) << "nothing follows the tenth item";
  EXPECT_EQ(values[1], "Active (SYS_write + rdtscp)");
  EXPECT_EQ(values[5], "Config Not Found");  // this HOME has no Sober settings
  EXPECT_EQ(values[7], "KDE (wayland)");
  const std::vector<std::string> input_values = {"No libinput", "Merging Fast Clicks", "New Login Needed",
                                                 "Click Debounce Off"};
  EXPECT_NE(std::find(input_values.begin(), input_values.end(), values[8]), input_values.end()) << values[8];
}

TEST(InstallScript, RefusesWithoutModuleSourceOrUser) {
  const std::string script = std::string(KV_SOURCE_DIR) + "/kmod/install_kmod.sh";
  const auto no_user = platform::run_process({"bash", script}, {.capture_stderr = true});
  ASSERT_TRUE(no_user.has_value());
  EXPECT_EQ(no_user->status.code, 2);
  EXPECT_NE(no_user->err.find("usage"), std::string::npos) << no_user->err;

  // A copy of the script without the module source beside it.
  TempDir t;
  t.dir("kmod");
  std::filesystem::copy_file(script, t.path("kmod/install_kmod.sh"));
  const auto no_source = platform::run_process({"bash", t.path("kmod/install_kmod.sh").string(), "player"},
                                               {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(no_source.has_value());
  EXPECT_NE(no_source->status.code, 0);
  EXPECT_NE(no_source->err.find("korvanteth.c"), std::string::npos) << no_source->err;

  // Beside the source, a user that does not exist stops it before anything
  // is installed or built.
  const auto no_such_user = platform::run_process({"bash", script, "kv-no-such-user-4711"},
                                                  {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(no_such_user.has_value());
  EXPECT_NE(no_such_user->status.code, 0);
  EXPECT_TRUE(no_such_user->err.find("No such user: kv-no-such-user-4711") != std::string::npos ||
              no_such_user->err.find("Run as root") != std::string::npos)
      << no_such_user->err;
}

// Under pkexec or sudo the script adds only the account that asked to the
// input group: a name for another account stops it before anything else.
TEST(InstallScript, AddsOnlyTheAccountThatAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "the script checks the caller only when run as root";
  TempDir t;
  t.file("kmod/korvanteth.c", "");
  std::filesystem::copy_file(std::string(KV_SOURCE_DIR) + "/kmod/install_kmod.sh", t.path("kmod/install_kmod.sh"));
  struct Case {
    const char* variable;
    const char* caller_uid;
    bool refused;
  };
  const Case cases[] = {
      {"PKEXEC_UID", "65534", true}, {"SUDO_UID", "65534", true}, {"PKEXEC_UID", "0", false}, {"SUDO_UID", "0", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.caller_uid);
    // "root" is the name given; the caller is nobody (65534) or root.
    const auto run =
        platform::run_process({"bash", t.path("kmod/install_kmod.sh").string(), "root"},
                              {.capture_stdout = true, .capture_stderr = true, .env = {{c.variable, c.caller_uid}}});
    ASSERT_TRUE(run.has_value());
    const bool refused =
        run->err.find(
            "[kmod] The user root is not the account that asked for this (uid 65534); run it for your own "
            "account.") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << run->err;
    // Either way it stops here: past the check the copy has no dkms.conf.
    EXPECT_NE(run->status.code, 0) << run->out;
  }
}

}  // namespace
}  // namespace kv::diagnostics
