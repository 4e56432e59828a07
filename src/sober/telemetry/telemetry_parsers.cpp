#include "sober/telemetry/telemetry_parsers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/text.h"

namespace kv::sober {
namespace {

// Fixed ASCII sets: the result does not depend on the locale, and a negative char from a non-ASCII
// byte is simply not a member.
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

std::string_view digit_run(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return s.substr(0, n);
}

// As strict as parse_u16, but from_chars also reads "inf" and "nan" as doubles, so callers that
// need a finite number check for it themselves.
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Field `index` (from 0) of a comma-separated line, trimmed; none when the
// line has fewer fields.
std::optional<std::string_view> csv_field(std::string_view line, std::size_t index) {
  // Each pass drops one field with its comma: for "a,b", index 1 leaves "b" and index 2 finds no
  // comma and gives none. An empty field is still a field, and quotes have no special meaning.
  for (; index > 0; --index) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    line.remove_prefix(comma + 1);
  }
  return platform::trim(line.substr(0, line.find(',')));
}

// The colon is deliberately absent, so "address:port" stays one token for parse_server_address to
// split.
bool is_token_separator(char ch) {
  switch (ch) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '=':
    case '[':
    case ']':
      return true;
    default:
      return is_space(ch);
  }
}

}  // namespace

// Markers are tried in list order, not by their position in the line, and only the first
// occurrence of each is looked at. Fewer than five digits after one marker moves on to the next.
std::optional<std::string> parse_place_id(std::string_view line) {
  const std::string lower = platform::ascii_lower(line);
  for (const std::string_view marker : {"placeid=", "placeid:", "place ", "place_id="}) {
    const auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::size_t i = at + marker.size();
    while (i < lower.size() && is_space(lower[i])) ++i;
    const auto digits = digit_run(std::string_view(lower).substr(i));
    if (digits.size() >= 5) return std::string(digits);
  }
  return std::nullopt;
}

bool is_public_ipv4(std::string_view text) {
  if (text.empty() || text.size() >= 16) return false;
  const std::string s(text);
  in_addr addr{};
  if (::inet_pton(AF_INET, s.c_str(), &addr) != 1) return false;
  const std::uint32_t a = ntohl(addr.s_addr);
  // The address is pinged and connected to: nothing on this machine, its
  // networks or the provider's (metadata services live at 169.254.169.254),
  // and nothing that reaches many hosts at once.
  struct Range {
    std::uint32_t base;
    int prefix;
  };
  static constexpr Range kNotServers[] = {
      {0x00000000, 8},   // 0/8: "this" network
      {0x0A000000, 8},   // 10/8: private
      {0x64400000, 10},  // 100.64/10: shared address space (carrier NAT)
      {0x7F000000, 8},   // 127/8: loopback
      {0xA9FE0000, 16},  // 169.254/16: link-local
      {0xAC100000, 12},  // 172.16/12: private
      {0xC0A80000, 16},  // 192.168/16: private
      {0xE0000000, 4},   // 224/4: multicast
      {0xF0000000, 4},   // 240/4: reserved, 255.255.255.255 (broadcast) included
  };
  return std::ranges::none_of(kNotServers,
                              [a](const Range& r) { return (a >> (32 - r.prefix)) == (r.base >> (32 - r.prefix)); });
}

std::optional<ServerAddress> parse_server_address(std::string_view line) {
  const std::string lower = platform::ascii_lower(line);
  const bool server_line = std::ranges::any_of(
      std::initializer_list<std::string_view>{"udmux", "rcc", "connection accepted", "joining server", "server ip",
                                              "raknet"},
      [&](std::string_view word) { return lower.find(word) != std::string::npos; });
  if (!server_line) return std::nullopt;

  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_token_separator(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !is_token_separator(line[end])) ++end;
    const std::string_view token = line.substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    const auto colon = token.find(':');
    const std::string_view host = token.substr(0, colon);
    if (host.size() >= 16 || !is_public_ipv4(host)) continue;
    ServerAddress found{std::string(host), std::nullopt};
    if (colon != std::string_view::npos) found.port = platform::parse_integer_plus<std::uint16_t>(token.substr(colon + 1));
    if (!found.port) {
      if (const auto at = lower.find("port"); at != std::string::npos) {
        const auto rest = std::string_view(lower).substr(at + 4);
        const auto first_digit = std::ranges::find_if(rest, is_digit);
        found.port = platform::parse_integer_plus<std::uint16_t>(digit_run(rest.substr(static_cast<std::size_t>(first_digit - rest.begin()))));
      }
    }
    return found;
  }
  return std::nullopt;
}

// The value keeps its original case. Quotes and commas go after trimming, so `Region:
// "Frankfurt",` gives Frankfurt; an empty or overlong value lets the next marker try.
std::optional<std::string> parse_region(std::string_view line) {
  const std::string lower = platform::ascii_lower(line);
  for (const std::string_view marker : {"server location:", "datacenter:", "region:"}) {
    const auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::string_view value = platform::trim(line.substr(at + marker.size()));
    auto strip = [](char ch) { return ch == '"' || ch == '\'' || ch == ','; };
    while (!value.empty() && strip(value.front())) value.remove_prefix(1);
    while (!value.empty() && strip(value.back())) value.remove_suffix(1);
    if (!value.empty() && value.size() <= 40) return std::string(value);
  }
  return std::nullopt;
}

std::optional<MangohudHeader> find_mangohud_header(std::string_view text) {
  std::size_t at = 0;
  // Every pass moves past at least one byte, so the scan ends. For "v1\nfps,frametime\n" the
  // result is begin 3 and end 17, where the first row would start.
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    // Everything before the header (version, system info) is skipped.
    if (csv_field(platform::trim(text.substr(at, end - at)), 0) == "fps") return MangohudHeader{at, end};
    at = end;
  }
  return std::nullopt;
}

std::optional<FrameSample> parse_mangohud_csv(std::string_view text) {
  const auto header = find_mangohud_header(text);
  if (!header) return std::nullopt;
  const std::string_view header_line = platform::trim(text.substr(header->begin, header->end - header->begin));
  // One walk over the header's fields: the sandbox writes this file, and a
  // header of many thousand commas must cost no more than its length.
  std::optional<std::size_t> fps_col;
  std::optional<std::size_t> frametime_col;
  std::size_t columns = 0;
  for (std::string_view rest = header_line;; ++columns) {
    if (columns == kMaxCsvColumns) return std::nullopt;
    const auto comma = rest.find(',');
    const std::string_view name = platform::trim(rest.substr(0, comma));
    if (name == "fps" && !fps_col) fps_col = columns;
    if (name == "frametime" && !frametime_col) frametime_col = columns;
    if (comma == std::string_view::npos) {
      ++columns;
      break;
    }
    rest.remove_prefix(comma + 1);
  }

  std::size_t rows = 0;
  double inverse_fps_sum = 0.0;
  double frame_time_sum = 0.0;
  text.remove_prefix(header->end);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = platform::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    // A row cut off by a write still in progress is not a frame.
    if (static_cast<std::size_t>(std::ranges::count(line, ',')) + 1 < columns) continue;

    const auto fps = parse_decimal(csv_field(line, *fps_col).value_or(""));
    if (!fps || !std::isfinite(*fps) || *fps < 1.0 || *fps > 2000.0) continue;
    double frame_time_ms = 1000.0 / *fps;
    if (frametime_col) {
      if (const auto us = parse_decimal(csv_field(line, *frametime_col).value_or(""))) {
        const double ms = *us / 1000.0;
        if (std::isnormal(ms) && ms > 0.0 && ms < 500.0) frame_time_ms = ms;
      }
    }
    ++rows;
    inverse_fps_sum += 1.0 / *fps;
    frame_time_sum += frame_time_ms;
  }
  if (rows == 0) return std::nullopt;
  const auto n = static_cast<double>(rows);
  return FrameSample{n / inverse_fps_sum, frame_time_sum / n};
}

// Reads "time=23.4 ms" as 23.4, stopping at the space. Only the first "time=" counts, and one with
// no number after it gives none.
std::optional<double> parse_ping_time(std::string_view output) {
  constexpr std::string_view kTime = "time=";
  const auto at = output.find(kTime);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = output.substr(at + kTime.size());
  std::size_t n = 0;
  while (n < rest.size() && (is_digit(rest[n]) || rest[n] == '.')) ++n;
  return parse_decimal(rest.substr(0, n));
}

PingStats ping_stats(std::span<const double> samples) {
  PingStats stats;
  if (samples.empty()) return stats;
  double sum = 0;
  for (const double s : samples) sum += s;
  stats.mean_ms = sum / static_cast<double>(samples.size());
  std::vector<double> deviations;
  deviations.reserve(samples.size());
  for (const double s : samples) deviations.push_back(std::fabs(s - stats.mean_ms));
  std::ranges::sort(deviations);
  const std::size_t n = deviations.size();
  // Up to 20 samples the index is the last one, so the largest deviation decides. Samples 40, 40,
  // 40, 80 have mean 50 and deviations 10, 10, 10, 30; index 3 gives 30, which is above 15 and
  // sets high_latency.
  stats.jitter_p95_ms = deviations[std::min(n - 1, 95 * n / 100)];
  stats.high_latency = stats.jitter_p95_ms > 15.0 || stats.mean_ms > 65.0;
  return stats;
}

}  // namespace kv::sober
