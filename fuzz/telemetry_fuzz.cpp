// Telemetry readers: Sober log lines, MangoHud CSV text, the listening
// sockets of /proc/net/unix, .flatpak-info and ping output.
#include <cmath>
#include <vector>

#include "fuzz_input.h"
#include "sober/launcher/sober_process.h"
#include "sober/telemetry/mangohud_control.h"
#include "sober/telemetry/mangohud_peer.h"
#include "sober/telemetry/telemetry_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kv::fuzz::as_text(data, size);
  if (auto id = kv::sober::parse_place_id(text)) {
    if (id->size() < 5) kv::fuzz::fail("place id shorter than 5 digits: " + *id);
    for (const char c : *id) {
      if (c < '0' || c > '9') kv::fuzz::fail("place id with a non-digit: " + *id);
    }
  }
  if (auto server = kv::sober::parse_server_address(text)) {
    if (!kv::sober::is_public_ipv4(server->ip)) kv::fuzz::fail("server address not public: " + server->ip);
  }
  if (auto region = kv::sober::parse_region(text)) {
    if (region->empty() || region->size() > 40) kv::fuzz::fail("region length out of range: " + *region);
  }
  (void)kv::sober::is_public_ipv4(text);
  if (auto frames = kv::sober::parse_mangohud_csv(text)) {
    if (!std::isfinite(frames->fps) || frames->fps <= 0.0 || !std::isfinite(frames->frame_time_ms) ||
        frames->frame_time_ms <= 0.0) {
      kv::fuzz::fail("unusable frame sample accepted");
    }
  }
  if (auto header = kv::sober::find_mangohud_header(text)) {
    if (header->begin >= header->end || header->end > text.size()) kv::fuzz::fail("header span out of the text");
  }
  if (const std::string app = kv::sober::flatpak_info_app_name(text); app.find('\n') != std::string::npos) {
    kv::fuzz::fail("app id spans lines: " + app);
  }
  for (const auto& socket : kv::sober::parse_listening_sockets(text, "korvanteth-mangohud-")) {
    if (!socket.name.starts_with("korvanteth-mangohud-")) kv::fuzz::fail("socket without the prefix: " + socket.name);
  }

  std::vector<double> samples;
  for (const auto& line : kv::fuzz::split_parts(text, 64)) {
    if (auto ms = kv::sober::parse_ping_time(line)) samples.push_back(*ms);
  }
  if (!samples.empty()) (void)kv::sober::ping_stats(samples);
  return 0;
}
