// The program as a process: what it prints, which mode wins, and what it
// does to the configuration on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kv::main {
namespace {

using config::AppConfig;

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
}  // namespace kv::main
