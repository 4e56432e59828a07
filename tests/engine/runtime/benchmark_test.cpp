#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/benchmark.h"
#include "platform/process.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

// A throwaway HOME / XDG_CONFIG_HOME so the program reads defaults, never the user's file.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "kv-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Report {
  int exit_code = -1;
  std::string out, err;
  std::vector<std::string> lines;
};

Report run_korvanteth(const std::vector<std::string>& args) {
  TempHome home;
  std::vector<std::string> argv{KV_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = std::chrono::milliseconds(60'000);
  options.env = {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", (home.path() / "config").string()}};
  Report r;
  auto result = platform::run_process(argv, options);
  EXPECT_TRUE(result.has_value());
  if (!result) return r;
  r.exit_code = result->status.signal != 0 ? -1 : result->status.code;
  r.out = result->out;
  r.err = result->err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

struct Parsed {
  std::string profile, dual;
  double elapsed = 0, primary_kps = 0, edges = 0;
  unsigned long long p = 0, s = 0, missed = 0;
};

// Checks the seven lines' exact layout and returns their figures.
Parsed parse_report(const Report& r) {
  Parsed out;
  EXPECT_EQ(r.lines.size(), 7u) << r.out;
  if (r.lines.size() != 7) return out;
  const std::string num = R"((\d+\.\d{2}))";
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      r.lines[0], m,
      std::regex(R"(Korvanteth v3 Benchmark \(C\+\+ \+ x86-64 ASM \| profile=([A-Za-z ]+) \| dual=(true|false) \| )" +
                 num + R"(s\))")))
      << r.lines[0];
  if (m.size() == 4) {
    out.profile = m[1];
    out.dual = m[2];
    out.elapsed = std::stod(m[3]);
  }
  EXPECT_TRUE(std::regex_match(r.lines[1], m, std::regex(R"(  Primary KPS     : (\d+\.\d))"))) << r.lines[1];
  if (m.size() == 2) out.primary_kps = std::stod(m[1]);
  EXPECT_TRUE(std::regex_match(r.lines[2], m, std::regex(R"(  Effective Edges : (\d+\.\d) edges/s)"))) << r.lines[2];
  if (m.size() == 2) out.edges = std::stod(m[1]);
  EXPECT_TRUE(std::regex_match(r.lines[3], m, std::regex(R"(  Presses \(P / S\) : (\d+) / (\d+))"))) << r.lines[3];
  if (m.size() == 3) {
    out.p = std::stoull(m[1]);
    out.s = std::stoull(m[2]);
  }
  EXPECT_TRUE(std::regex_match(r.lines[4], m, std::regex(R"(  Missed Slots    : (\d+))"))) << r.lines[4];
  if (m.size() == 2) out.missed = std::stoull(m[1]);
  const std::string us = R"(\d+\.\d{2} \xC2\xB5s)";
  EXPECT_TRUE(std::regex_match(
      r.lines[5], std::regex("  Timing Jitter   : p50 " + us + " \\| p95 " + us + " \\| p99 " + us + " \\| max " + us)))
      << r.lines[5];
  // Root here: the program sets SCHED_FIFO itself; elsewhere one of the other paths.
  EXPECT_TRUE(
      std::regex_match(r.lines[6], std::regex("  Priority        : (SCHED_FIFO \\d+ (set by the program|granted by "
                                              "RealtimeKit)|nice -?\\d+ .*|normal priority .*)")))
      << r.lines[6];
  return out;
}

TEST(BenchmarkMode, RawSingleChannelReport) {
  const Report r = run_korvanteth({"--benchmark", "--profile", "raw", "--single-channel", "--duration", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Parsed p = parse_report(r);
  EXPECT_EQ(p.profile, "Raw");
  EXPECT_EQ(p.dual, "false");
  EXPECT_NEAR(p.elapsed, 0.5, 0.1);
  EXPECT_EQ(p.s, 0u);
  EXPECT_GT(p.p, 0u);
  EXPECT_DOUBLE_EQ(p.primary_kps, p.edges);
}

TEST(BenchmarkMode, DualChannelKeepsTheCountsWithinOne) {
  const Report r = run_korvanteth({"--benchmark", "--profile", "clash", "--dual-channel", "--duration", "0.4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Parsed p = parse_report(r);
  EXPECT_EQ(p.profile, "Clash");
  EXPECT_EQ(p.dual, "true");
  // 32 presses at 80/s in 0.4 s; a busy shared machine can stall the run, so
  // only require that it ran.
  EXPECT_GT(p.p, 5u);
  EXPECT_LE(p.p > p.s ? p.p - p.s : p.s - p.p, 1u);
  // The elapsed time is printed to 10 ms only.
  EXPECT_NEAR(p.edges, static_cast<double>(p.p + p.s) / p.elapsed, p.edges * 0.03);
}

TEST(BenchmarkMode, ZeroDurationStillReports) {
  const Report r = run_korvanteth({"--benchmark", "--duration", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Parsed p = parse_report(r);
  // elapsed is floored at 1 ms, so the rates stay finite.
  EXPECT_TRUE(std::isfinite(p.edges));
  EXPECT_LE(p.edges, static_cast<double>(p.p + p.s) * 1000.0 + 0.1);
}

TEST(BenchmarkMode, RejectsDurationsThatCannotBeRun) {
  for (const char* bad : {"-1", "-0.5", "inf", "nan", "1e999"}) {
    SCOPED_TRACE(bad);
    const Report r = run_korvanteth({"--benchmark", "--duration", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "[error] --duration must be a finite, non-negative number of seconds\n");
  }
}

TEST(BenchmarkReport, FormatsAndSettings) {
  BenchResult r;
  r.elapsed_s = 2.0004;
  r.primary_kps = 60.04;
  r.effective_edges_per_s = 120.06;
  r.presses_primary = 120;
  r.presses_secondary = 121;
  r.missed = 3;
  r.latency.p50_us = 1.234;
  r.latency.p95_us = 5.0;
  r.latency.p99_us = 10.5;
  r.latency.max_us = 100.0;
  r.priority = {PriorityPath::rtkit_fifo, 20, true};
  EXPECT_EQ(format_benchmark_report(r, "Auto Sync", true),
            "Korvanteth v3 Benchmark (C++ + x86-64 ASM | profile=Auto Sync | dual=true | 2.00s)\n"
            "  Primary KPS     : 60.0\n"
            "  Effective Edges : 120.1 edges/s\n"
            "  Presses (P / S) : 120 / 121\n"
            "  Missed Slots    : 3\n"
            "  Timing Jitter   : p50 1.23 \u00b5s | p95 5.00 \u00b5s | p99 10.50 \u00b5s | max 100.00 \u00b5s\n"
            "  Priority        : SCHED_FIFO 20 granted by RealtimeKit\n");
  EXPECT_EQ(format_bench_log_line(r),
            "[bench] 120 edges/s \u00b7 p50 1.23 \u00b5s \u00b7 p95 5.00 \u00b5s \u00b7 p99 10.50 \u00b5s");
  EXPECT_EQ(format_last_bench(r), "Last bench: 120 edges/s  |  p50 1.23 \u00b5s  |  p95 5.00 \u00b5s  |  missed 3");

  config::AppConfig cfg;
  cfg.kps = 5;
  cfg.jitter_pct = 30;
  cfg.dual_channel = false;
  cfg.profile = config::Profile::ramp;
  const EngineSettings s = benchmark_settings(cfg);
  EXPECT_EQ(s.ceiling_kps, 10.0);
  EXPECT_EQ(s.jitter_pct, 0.0);
  EXPECT_EQ(s.ramp_start_kps, 240.0);
  EXPECT_EQ(s.tap_us, 1000u);
  EXPECT_EQ(s.ramp_ms, 350u);
  EXPECT_EQ(s.primary_code, 33);
  EXPECT_EQ(s.secondary_code, 0x110);
  EXPECT_EQ(s.profile, 4);
  EXPECT_FALSE(s.dual);
  EXPECT_TRUE(s.realtime);
}

}  // namespace
}  // namespace kv::engine
