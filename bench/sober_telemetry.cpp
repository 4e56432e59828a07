// Cost of the telemetry thread's work: the per-line parsers and one whole
// pass over a temporary tree (fake /proc, a growing latest.log, a MangoHud
// CSV of a long session). A pass must stay far below its 100 ms sleep.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <cstdint>
#include <string>

#include "sober/telemetry/sober_telemetry.h"
#include "sober/telemetry/telemetry_parsers.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::sober;

constexpr const char* kUdmuxLine =
    "info: Roblox: 2026-05-07T22:47:14.738Z,4.738572,8b4206c0,7 [FLog::Network] UDMUX Address = 128.116.1.33, "
    "Port = 50549 | RCC Server Address = 10.208.14.163, Port = 50549";
constexpr const char* kPlainLine =
    "info: Roblox: 2026-05-07T22:47:15.001Z,5.001234,8b4206c0,6 [FLog::Output] Rendering frame stats ok";

void BM_ParseLine_Server(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_place_id(kUdmuxLine));
    benchmark::DoNotOptimize(parse_server_address(kUdmuxLine));
    benchmark::DoNotOptimize(parse_region(kUdmuxLine));
  }
}
BENCHMARK(BM_ParseLine_Server);

void BM_ParseLine_Plain(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_place_id(kPlainLine));
    benchmark::DoNotOptimize(parse_server_address(kPlainLine));
    benchmark::DoNotOptimize(parse_region(kPlainLine));
  }
}
BENCHMARK(BM_ParseLine_Plain);

// One stop's file as MangoHud 0.6.8 writes it with every frame a row
// (log_interval=0): `frames` rows of twelve columns.
std::string mangohud_log(int frames) {
  std::string text =
      "os,cpu,gpu,ram,kernel,driver,cpuscheduler\n"
      "Debian GNU/Linux 12 (bookworm),AMD Ryzen 7 5800X,NVIDIA GeForce RTX 4070,32768,6.1.0-18-amd64,NVIDIA 535,\n"
      "fps,frametime,cpu_load,gpu_load,cpu_temp,gpu_temp,gpu_core_clock,gpu_mem_clock,gpu_vram_used,gpu_power,"
      "ram_used,elapsed\n";
  for (int i = 0; i < frames; ++i) {
    text += "240.385,4160,31.25,64,58,61,2610,10501,3.1,142,9.4," + std::to_string(1000000000LL + 4160000LL * i) + "\n";
  }
  return text;
}

// The file of a one-second cycle at 240 and at 1000 frames a second.
void BM_ParseMangohudCsv(benchmark::State& state) {
  const std::string text = mangohud_log(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_mangohud_csv(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMangohudCsv)->Arg(240)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A planted header of "fps" and N commas, the largest N read in one piece
// included: one walk over it, whatever N.
void BM_ParseWideMangohudHeader(benchmark::State& state) {
  const std::string text = "fps" + std::string(static_cast<std::size_t>(state.range(0)), ',') + "\n60,16667\n";
  for (auto _ : state) benchmark::DoNotOptimize(parse_mangohud_csv(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWideMangohudHeader)->Arg(80000)->Arg(270000)->Unit(benchmark::kMicrosecond);

struct Tree {
  fs::path root = fs::temp_directory_path() / ("kv-bench-telemetry-" + std::to_string(::getpid()));
  Tree() {
    fs::create_directories(root / "proc" / "4242");
    std::ofstream(root / "proc" / "4242" / "comm") << "sober\n";
    for (int pid = 1; pid < 300; ++pid) {
      fs::create_directories(root / "proc" / std::to_string(pid));
      std::ofstream(root / "proc" / std::to_string(pid) / "comm") << "other\n";
    }
    fs::create_directories(root / "mangohud");
    std::ofstream csv(root / "mangohud" / "sober.csv");
    csv << "os,cpu,gpu\nDebian,Ryzen,RTX\nfps,frametime,cpu_load\n";
    for (int i = 0; i < 20000; ++i) csv << "240.1,4164,30\n";
    std::ofstream log(root / "latest.log");
    for (int i = 0; i < 2000; ++i) log << kPlainLine << "\n";
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One pass with 10 new log lines, the process known and a fresh CSV (read
// once: a file is parsed again only when it changes).
void BM_TelemetryPass(benchmark::State& state) {
  Tree tree;
  TelemetryOptions o;
  o.sober_root = tree.root;
  o.latest_log = "latest.log";
  o.mangohud_logs = tree.root / "mangohud";
  o.proc_root = tree.root / "proc";
  o.ping = [](const std::string&, int) { return std::optional<double>(20.0); };
  TelemetryWatcher watcher(o);
  std::mutex mutex;
  TelemetrySnapshot snap;
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream log(tree.root / "latest.log", std::ios::app);
      for (int i = 0; i < 9; ++i) log << kPlainLine << "\n";
      log << kUdmuxLine << "\n";
    }
    state.ResumeTiming();
    watcher.pass(mutex, snap);
  }
  benchmark::DoNotOptimize(snap.fps);
}
BENCHMARK(BM_TelemetryPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
