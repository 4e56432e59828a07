#include <gtest/gtest.h>

#include <functional>

#include "config/app_config.h"
#include "main/options.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

using config::AppConfig;

struct ArgCase {
  std::string name;
  std::vector<std::string> args;
  std::function<void(AppConfig&)> expect;  // edits the defaults into the normalised result
};

void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

class ApplyArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ApplyArguments, WalksInOrder) {
  AppConfig c;
  const CommandLine cl = apply_arguments(c, GetParam().args);
  EXPECT_FALSE(cl.help);
  config::normalize(c);
  AppConfig expected;
  GetParam().expect(expected);
  EXPECT_EQ(c, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyArguments,
    ::testing::Values(
        ArgCase{"kps_clamped", {"--kps", "20000"}, [](AppConfig& c) { c.kps = 10000.0; }},
        ArgCase{"kps_unparsable_value_consumed", {"--kps", "abc", "--single-channel"},
                [](AppConfig& c) { c.dual_channel = false; }},
        ArgCase{"value_that_looks_like_an_option_is_consumed", {"--kps", "--single-channel"}, [](AppConfig&) {}},
        ArgCase{"hold_last_argument_ignored", {"--hold-us"}, [](AppConfig&) {}},
        ArgCase{"hold_plus_sign", {"--hold-us", "+250"}, [](AppConfig& c) { c.hold_us = 250; }},
        ArgCase{"hold_negative_ignored", {"--hold-us", "-5"}, [](AppConfig&) {}},
        ArgCase{"hold_overflow_ignored", {"--hold-us", "4294967296"}, [](AppConfig&) {}},
        ArgCase{"arm_max_u32_then_clamped", {"--arm-ms", "4294967295"}, [](AppConfig& c) { c.arm_ms = 500; }},
        ArgCase{"profile_upper_case_alias", {"--profile", "CLASH_GOD"},
                [](AppConfig& c) { config::apply_profile_preset(c, config::Profile::clash); }},
        ArgCase{"profile_unknown", {"--profile", "turbo"}, [](AppConfig&) {}},
        ArgCase{"profile_then_kps", {"--profile", "clash", "--kps", "200"},
                [](AppConfig& c) {
                  config::apply_profile_preset(c, config::Profile::clash);
                  c.kps = 200.0;
                }},
        ArgCase{"kps_then_profile", {"--kps", "200", "--profile", "clash"},
                [](AppConfig& c) { config::apply_profile_preset(c, config::Profile::clash); }},
        ArgCase{"mode_toggle_any_case", {"--mode", "TOGGLE"}, [](AppConfig& c) { c.mode = config::TriggerMode::toggle; }},
        ArgCase{"mode_other_is_hold", {"--mode", "toggle", "--mode", "on"}, [](AppConfig&) {}},
        ArgCase{"backend_kmod", {"--backend", "KMOD"},
                [](AppConfig& c) { c.engine_backend = config::EngineBackend::kernel; }},
        ArgCase{"backend_language_name", {"--backend", "C++"},
                [](AppConfig& c) { c.engine_backend = config::EngineBackend::native_asm; }},
        ArgCase{"backend_unknown_is_auto", {"--backend", "asm", "--backend", "turbo"}, [](AppConfig&) {}},
        ArgCase{"texts_verbatim", {"--trigger", "", "--spam", "KEY_G", "--secondary-spam", "btn_right", "--boost-trigger", "x"},
                [](AppConfig& c) {
                  c.trigger = "";
                  c.spam = "KEY_G";
                  c.secondary_spam = "btn_right";
                  c.boost_trigger = "x";
                }},
        ArgCase{"unknown_options_ignored", {"--frobnicate", "--KPS", "7", "--fps-target", "12", "--edges-per-frame", "0"},
                [](AppConfig& c) { c.fps_target = 30; }},
        ArgCase{"kps_exponent_and_plus", {"--kps", "+1.5e2"}, [](AppConfig& c) { c.kps = 150.0; }},
        ArgCase{"kps_nan_becomes_default", {"--kps", "300", "--kps", "nan"}, [](AppConfig&) {}}),
    [](const auto& info) { return info.param.name; });

TEST(ApplyArguments, HelpStopsTheWalkAndDurationIsRecorded) {
  AppConfig c;
  CommandLine cl = apply_arguments(c, {"--duration", "0.5", "--cli", "--help", "--kps", "5"});
  EXPECT_TRUE(cl.help);
  EXPECT_TRUE(cl.cli);
  EXPECT_EQ(cl.duration, 0.5);
  EXPECT_EQ(c.kps, 60.0);
  c = AppConfig{};
  cl = apply_arguments(c, {"--duration", "soon"});
  EXPECT_FALSE(cl.duration.has_value());
}

TEST(ApplyArguments, NativeFrameDefaultsToTheConfiguredFrame) {
  AppConfig c;
  EXPECT_FALSE(apply_arguments(c, {"--cli"}).native_frame);
  c.frameless_window = false;
  EXPECT_TRUE(apply_arguments(c, {"--cli"}).native_frame);
  c.frameless_window = true;
  EXPECT_TRUE(apply_arguments(c, {"--native-frame"}).native_frame);
}

TEST(ChooseMode, Priority) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::gui},
      {{"--kps", "5"}, Mode::gui},
      {{"--cli"}, Mode::cli},
      {{"--cli", "--benchmark"}, Mode::benchmark},
      {{"--benchmark", "--audit"}, Mode::audit},
      {{"--audit", "--probe"}, Mode::probe},
      {{"--keeper", "--cli"}, Mode::keeper},
      {{"--cli", "--probe", "--keeper", "--audit", "--benchmark"}, Mode::keeper},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    EXPECT_EQ(choose_mode(apply_arguments(cfg, c.args)), c.mode) << ::testing::PrintToString(c.args);
  }
}

// ---- the program as a process ----------------------------------------------

struct ProgramRun {
  int code;
  std::string out, err;
};

ProgramRun run_korvanteth(const std::vector<std::string>& args, const kv::test::TempDir& home) {
  std::vector<std::string> argv{KV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.capture_stdout = o.capture_stderr = true;
  o.timeout = std::chrono::seconds(60);
  o.env = {{"HOME", home.path().string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", (home / "run").string()}};
  auto r = platform::run_process(argv, o);
  if (!r) return {-1, "", r.error()};
  return {r->status.code, r->out, r->err};
}

TEST(Program, HelpIsPrintedByteForByte) {
  kv::test::TempDir home;
  const std::string expected = kv::test::read_text(std::filesystem::path(KV_FIXTURES_DIR) / "cli/help.txt");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--cli", "--help"}, {"--frobnicate", "--keeper", "-h", "--cli"}}) {
    const ProgramRun r = run_korvanteth(args, home);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, expected) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
  }
  // Nothing was written to the configuration folder.
  EXPECT_FALSE(std::filesystem::exists(home / "config"));
}

TEST(Program, NonUtf8ArgumentStopsBeforeTheConfigurationIsLoaded) {
  kv::test::TempDir home;
  // An old-revision file would be migrated and rewritten by a load.
  kv::test::write_text(home / "config/glimmerhold/config_v3.json", R"({"config_revision": 1})");
  const ProgramRun r = run_korvanteth({"--trigger", "\xff\xfe"}, home);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
  EXPECT_EQ(kv::test::read_text(home / "config/glimmerhold/config_v3.json"), R"({"config_revision": 1})");
}

TEST(Program, StartUpMigratesAnOldConfigurationButNeverSavesOverrides) {
  kv::test::TempDir home;
  const auto path = home / "config/glimmerhold/config_v3.json";
  kv::test::write_text(path, R"({"config_revision": 1, "kps": 300, "profile": "clash"})");
  (void)run_korvanteth({"--kps", "77", "--help"}, home);
  const AppConfig saved = config::load_config(path);
  EXPECT_EQ(saved.config_revision, 2u);
  EXPECT_EQ(saved.kps, 60.0);
}

TEST(Program, ModePriorityAsAProcess) {
  kv::test::TempDir home;
  // --cli loses to --benchmark: the benchmark report is printed and the engine never starts.
  ProgramRun r = run_korvanteth({"--cli", "--benchmark", "--duration", "0.05"}, home);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Korvanteth v3 Benchmark (", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("CLI running"), std::string::npos);

  // --audit loses to --probe.
  r = run_korvanteth({"--audit", "--probe", "--duration", "0.05"}, home);
  EXPECT_EQ(r.out.find("Linux Latency Audit"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err).find("[probe]"), std::string::npos) << r.out << r.err;

  // --benchmark loses to --audit.
  r = run_korvanteth({"--benchmark", "--audit"}, home);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("Korvanteth v3 Linux Latency Audit:\n", 0), 0u) << r.out;
}

TEST(Program, ProbeAndBenchmarkRejectTheSameBadDurations) {
  kv::test::TempDir home;
  const std::string message = "[error] --duration must be a finite, non-negative number of seconds\n";
  for (const char* mode : {"--probe", "--benchmark"}) {
    for (const char* duration : {"-1", "-0.001", "nan", "inf", "-inf", "1e400"}) {
      const ProgramRun r = run_korvanteth({mode, "--duration", duration}, home);
      EXPECT_EQ(r.code, 1) << mode << " " << duration;
      EXPECT_EQ(r.err, message) << mode << " " << duration;
      EXPECT_EQ(r.out, "") << mode << " " << duration;
    }
  }
  // A valid duration still reaches the probe (which then finds no devices
  // here, or runs for that short time where they exist).
  const ProgramRun ok = run_korvanteth({"--probe", "--duration", "0"}, home);
  EXPECT_EQ(ok.err.find("--duration"), std::string::npos) << ok.err;
  EXPECT_NE((ok.out + ok.err).find("[probe]"), std::string::npos) << ok.out << ok.err;
}

TEST(Program, KeeperWinsOverCli) {
  kv::test::TempDir home;
  std::filesystem::create_directories(home / "run");
  std::vector<std::string> argv{KV_BINARY, "--keeper", "--cli"};
  platform::RunOptions o;
  o.capture_stdout = o.capture_stderr = true;
  // Where uinput exists the keeper serves until killed: the time-out ends it.
  o.timeout = std::chrono::seconds(3);
  o.env = {{"HOME", home.path().string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"XDG_RUNTIME_DIR", (home / "run").string()}};
  auto r = platform::run_process(argv, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out.find("CLI running"), std::string::npos) << r->out;
  if (!r->status.timed_out && !r->status.success()) {
    EXPECT_EQ(r->err.rfind("[keeper] ", 0), 0u) << r->err;
  }
}

}  // namespace
}  // namespace kv::app
