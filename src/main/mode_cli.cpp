#include <fmt/format.h>

#include <cstdio>

#include "engine/runtime/engine_controller.h"
#include "engine/runtime/scheduling.h"
#include "main/modes.h"
#include "main/quit_signals.h"

namespace kv::main {

namespace {

// RealtimeKit answers within a bus round trip; each of its calls times out after 1 s.
constexpr std::uint64_t kPriorityWait = 3'000'000'000;

}  // namespace

int run_cli_mode(const config::AppConfig& config) {
  // SIGTERM, SIGINT and SIGHUP stop the engine as the end of the loop does.
  auto quit = QuitSignals::install();
  if (!quit) {
    fmt::print(stderr, "[error] Cannot watch for SIGTERM, SIGINT and SIGHUP: {}\n", quit.error());
    return 1;
  }

  engine::EngineController controller(config);
  if (auto started = controller.start(config); !started) {
    fmt::print(stderr, "[error] {}\n", started.error());
    return 1;
  }
  const engine::EngineSnapshot first = controller.snapshot();
  fmt::print("Korvanteth v3 CLI running ({} | profile={} | trigger={} | Ctrl+C to quit)\n", first.backend_label,
             config::profile_display_name(config.profile), config.trigger);
  // Whether the timing figures hold for this user depends on this.
  if (const auto priority = controller.worker_priority(kPriorityWait)) {
    fmt::print("[start] worker priority: {}\n", engine::describe_priority(*priority));
  }
  // Why keys stop (a locked screen, another session in front) and errors,
  // as they happen; the start-up ones included.
  std::uint64_t seen = 0;
  auto print_news = [&](const engine::EngineSnapshot& snap) {
    for (const std::string& line : engine::lines_for_cli(snap, seen)) fmt::print("{}\n", line);
    seen = snap.log_total;
  };
  print_news(controller.snapshot());
  std::fflush(stdout);

  // Who has the focus, beside the telemetry whenever it changes (the
  // telemetry line's layout stays as scripts read it).
  std::string focus_shown;
  auto print_focus = [&](const engine::EngineSnapshot& snap) {
    const std::string line = engine::format_focus_line(snap.stats);
    if (line.empty() || line == focus_shown) return;
    focus_shown = line;
    fmt::print("{}\n", line);
  };
  print_focus(controller.snapshot());
  std::fflush(stdout);

  while (!quit->wait(500'000'000)) {
    const engine::EngineSnapshot snap = controller.snapshot();
    print_news(snap);
    print_focus(snap);
    fmt::print("{}\n", engine::format_telemetry_line(snap.stats));
    std::fflush(stdout);
  }
  controller.stop();
  return 0;
}

}  // namespace kv::main
