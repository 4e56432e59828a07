#include <gtest/gtest.h>

#include <functional>

#include "config/app_config.h"
#include "main/options.h"

namespace kv::main {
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

}  // namespace
}  // namespace kv::main
