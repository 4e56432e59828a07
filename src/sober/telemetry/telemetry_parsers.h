#pragma once

// Pure readers of what Sober and MangoHud write: one line (or one file's
// text) in, findings out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::sober {

// A place ID (at least 5 ASCII digits) after "placeid=", "placeid:",
// "place " or "place_id=", case-insensitively.
[[nodiscard]] std::optional<std::string> parse_place_id(std::string_view line);

struct ServerAddress {
  std::string ip;
  std::optional<std::uint16_t> port;
  bool operator==(const ServerAddress&) const = default;
};

// The first public IPv4 address on a server line (one that mentions udmux,
// rcc, connection accepted, joining server, server ip or raknet), with its
// port when the line gives one.
[[nodiscard]] std::optional<ServerAddress> parse_server_address(std::string_view line);

// True for a dotted-decimal unicast address on the public internet: not in
// 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16, multicast
// (224/4) or the reserved 240/4 with the broadcast address.
[[nodiscard]] bool is_public_ipv4(std::string_view text);

// The text after "server location:", "datacenter:" or "region:" (1 to 40
// bytes once trimmed and stripped of quotes and commas).
[[nodiscard]] std::optional<std::string> parse_region(std::string_view line);

struct FrameSample {
  double fps = 0.0;
  double frame_time_ms = 0.0;
  bool operator==(const FrameSample&) const = default;
};

// The frame rate of a MangoHud CSV log: columns are found by the names on the
// header line (the first line whose first field is "fps"), so the versioned
// preamble, the system-info lines and a missing "frametime" column (older
// versions) do not matter. "frametime" is in microseconds. A row is usable
// when it has every column of the header and its fps is finite and within
// 1..2000; its frame time is the
// frametime column when that is a normal positive value below 500 ms,
// otherwise 1000 / fps. The result is over all usable rows: frame time is
// their mean and fps their harmonic mean, which is frames per second of
// the logged span when every frame is a row (log_interval=0). None without
// a header or without a usable row; a summary file has neither. A header of
// more than kMaxCsvColumns columns is no MangoHud header (real ones have a
// few dozen) and gives none.
[[nodiscard]] std::optional<FrameSample> parse_mangohud_csv(std::string_view text);
inline constexpr std::size_t kMaxCsvColumns = 1024;

// Where the header line of a MangoHud CSV log lies in `text`: its first
// byte and the byte after its newline (or the end of `text`).
struct MangohudHeader {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::optional<MangohudHeader> find_mangohud_header(std::string_view text);

// The round-trip time after "time=" in ping's output, in milliseconds.
[[nodiscard]] std::optional<double> parse_ping_time(std::string_view output);

struct PingStats {
  double mean_ms = 0.0;
  double jitter_p95_ms = 0.0;
  bool high_latency = false;
};

// Mean, 95th-percentile absolute deviation from the mean, and the
// high-latency verdict of a set of samples (at least one).
[[nodiscard]] PingStats ping_stats(std::span<const double> samples_ms);

}  // namespace kv::sober
