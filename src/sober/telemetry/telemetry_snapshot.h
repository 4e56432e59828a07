#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::sober {

// What the telemetry thread knows about Sober. One shared instance behind a
// lock; readers copy it out.
struct TelemetrySnapshot {
  std::string region_label = "Standby";
  std::string fps_source = "Target";           // "MangoHud" while fps comes from a fresh log
  std::vector<std::string> recent_lines;       // last 64 log lines, oldest first
  std::optional<std::string> place_id;
  std::optional<std::string> server_ip;        // public IPv4, dotted decimal
  std::optional<std::uint32_t> pid;
  double fps = 0.0;
  double frame_time_ms = 0.0;
  double ping_ms = 0.0;                        // mean of the last 12 samples
  double jitter_p95_ms = 0.0;
  std::optional<std::uint16_t> server_port;
  bool running = false;
  bool high_latency = false;                   // jitter_p95_ms > 15 or ping_ms > 65
  bool operator==(const TelemetrySnapshot&) const = default;
};

}  // namespace kv::sober
