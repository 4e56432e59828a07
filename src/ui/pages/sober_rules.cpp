/*
 * Turns the launcher settings, telemetry readings and machine facts into the texts, colours and
 * stored numbers that the page displays. No function keeps state between calls; two of them write
 * to the configuration they are given and leave saving to the caller. The play button's label and
 * its link both resolve the place through one helper, so they name the same place. Readings too
 * small to be real become "--" placeholders, and slider positions are rounded and clamped before
 * they are narrowed to their stored types.
 */
#include "ui/pages/sober_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/text.h"

namespace kv::ui {

namespace {

// The view points into `config` or at the constant, so it must not outlive the configuration or a
// change to its place ID.
std::string_view place_or_default(const config::AppConfig& config) {
  return config.sober_place_id.empty() ? kDefaultPlaceId : std::string_view(config.sober_place_id);
}

// Plain substring search: `words` must be lower case already, because only the line has been
// lowered.
bool contains_any(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

}  // namespace

std::string play_button_label(const config::AppConfig& config) {
  const std::string_view place = place_or_default(config);
  for (const auto& game : config.sober_pinned_games) {
    // The first match wins when two pinned games share a place ID.
    if (game.place_id == place) return fmt::format("Play {} (Pre-Bind + Launch)", game.name);
  }
  return fmt::format("Play Place {} (Pre-Bind + Launch)", place);
}

std::string play_link(const config::AppConfig& config) {
  return fmt::format("roblox://placeId={}", place_or_default(config));
}

std::string fps_caption(std::string_view fps_source) { return fmt::format("FPS ({})", fps_source); }

// Below 10 the reading counts as missing: 9.9 gives "-- FPS", 143.6 gives "144 FPS". A NaN fails
// the comparison and gets the placeholder too.
std::string fps_text(double fps) { return fps >= 10.0 ? fmt::format("{:.0f} FPS", fps) : std::string("-- FPS"); }

std::string frame_time_text(double ms) { return ms > 0.1 ? fmt::format("{:.2f} ms", ms) : std::string("-- ms"); }

std::string ping_text(double ping_ms) {
  return ping_ms > 0.5 ? fmt::format("{:.1f} ms", ping_ms) : std::string("-- ms");
}

std::string jitter_text(double jitter_ms, double ping_ms) {
  // The ping decides whether there is a reading, since a jitter of 0 is a valid value on a live
  // connection.
  return ping_ms > 0.5 ? fmt::format("\u00b1{:.1f} ms", jitter_ms) : std::string("-- ms");
}

Rgba8 ping_colour(bool high_latency) { return high_latency ? kWarning : kTextPrimary; }

std::string server_line(const sober::TelemetrySnapshot& s) {
  if (!s.server_ip) return "Not connected to Roblox server yet";
  const std::string server = s.server_port ? fmt::format("{}:{}", *s.server_ip, *s.server_port) : *s.server_ip;
  return fmt::format("UDMUX Server: {}   \u00b7   Region: {}   \u00b7   Place: {}", server, s.region_label,
                     s.place_id.value_or("None"));
}

bool debug_line_passes(std::string_view line, DebugFilter filter) {
  if (filter == DebugFilter::all) return true;
  const std::string lowered = platform::ascii_lower(line);
  if (filter == DebugFilter::network) {
    return contains_any(lowered, {"udmux", "server", "place", "rcc", "connection", "launcher"});
  }
  // Short stems cover longer words: "err" also matches "error", and "fail" matches "failed".
  return contains_any(lowered, {"err", "warn", "crash", "fail", "oom"});
}

std::vector<std::string> filter_debug_lines(std::span<const std::string> lines, DebugFilter filter) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (debug_line_passes(line, filter)) out.push_back(line);
  }
  return out;
}

std::uint8_t stored_frm_level(float dragged) {
  // Clamping to 0..21 before the cast keeps the value inside eight bits; 6.6 is stored as 7.
  return static_cast<std::uint8_t>(std::clamp(std::lround(dragged), 0L, 21L));
}

std::uint32_t stored_distance(float dragged) {
  // Rounds to the nearest step: 137 / 25 = 5.48 gives 5 steps, so 125, while 140 gives 6 steps, so
  // 150. Both clamp limits are multiples of 25, so clamping cannot leave the grid.
  const long steps = std::lround(static_cast<double>(dragged) / 25.0);
  return static_cast<std::uint32_t>(std::clamp(steps * 25L, 0L, 1000L));
}

std::string frm_level_text(unsigned level) {
  return level == 0 ? std::string("0 (In-Game Slider)") : fmt::format("Level {} / 21", level);
}

std::string studs_text(unsigned studs) { return fmt::format("{} studs", studs); }

std::string grass_distance_text(unsigned studs) {
  return studs == 0 ? std::string("0 (Disabled)") : studs_text(studs);
}

void set_nvidia_low_latency(config::AppConfig& config, bool on) {
  config.sober_nvidia_low_latency = on;
  // Switching off clears the forced GPU as well, whatever had set it.
  config.sober_force_nvidia_gpu = on;
}

bool texture_chip_selected(const config::AppConfig& config, std::optional<std::uint8_t> level) {
  if (!level) return !config.sober_texture_override_enabled;
  // With the override off no numbered chip is selected, even if the stored level equals it.
  return config.sober_texture_override_enabled && config.sober_texture_quality == *level;
}

void select_texture_chip(config::AppConfig& config, std::optional<std::uint8_t> level) {
  config.sober_texture_override_enabled = level.has_value();
  // "Auto" leaves the last level stored; the flag alone says whether it counts.
  if (level) config.sober_texture_quality = *level;
}

Rgba8 fflags_tone_colour(sober::FflagsTone tone) {
  switch (tone) {
    case sober::FflagsTone::error:
      return kError;
    case sober::FflagsTone::warning:
      return kWarning;
    case sober::FflagsTone::success:
      break;
  }
  return kSuccess;
}

std::string join_notices(std::span<const std::string> notices) {
  std::string out;
  for (const auto& n : notices) {
    // Tests the text built so far, so the first notice gets no separator before it.
    if (!out.empty()) out += " \u00b7 ";
    out += n;
  }
  return out;
}

std::optional<std::string> restore_blocker(bool have_backup) {
  if (have_backup) return std::nullopt;
  return "No backup yet: \"Apply & Backup\" saves one before it first changes Sober's files.";
}

std::string hidpi_description(const MachineFacts& machine) {
  return fmt::format("Eliminates blurry {} scaling on this {}", session_protocol_word(machine.session),
                     monitor_phrase(machine.monitor));
}

std::string opengl_description(const MachineFacts& machine) {
  const std::string_view gpu = platform::trim(machine.gpu);
  if (gpu.empty()) return "Off = Vulkan (recommended); On = OpenGL fallback";
  return fmt::format("Off = Vulkan (recommended for {}); On = OpenGL fallback", gpu);
}

Rgba8 dimmed_when(bool disabled, Rgba8 colour, float disabled_alpha) {
  if (!disabled) return colour;
  // Only alpha is scaled: 255 at 0.6 becomes 153. The clamped factor keeps the product within a
  // byte.
  colour.a = static_cast<std::uint8_t>(std::lround(static_cast<float>(colour.a) * std::clamp(disabled_alpha, 0.0f, 1.0f)));
  return colour;
}

std::string allowlist_line(const sober::LoadedAllowlist& loaded) {
  // A problem is reported first, even if a file is also recorded.
  if (loaded.problem) {
    return fmt::format("Allowlist file unusable ({}); using the built-in Roblox FFlag allowlist of {}.",
                       *loaded.problem, loaded.list.date);
  }
  if (loaded.file) {
    return fmt::format("Roblox FFlag allowlist of {} from {} ({} flags).", loaded.list.date, loaded.file->string(),
                       loaded.list.flags.size());
  }
  return fmt::format("Roblox FFlag allowlist of {} (built-in, {} flags).", loaded.list.date, loaded.list.flags.size());
}

Rgba8 deck_card_fill(bool selected, bool hovered, Rgba8 accent) {
  // Selection wins over hover, so a selected card does not change under the pointer.
  if (selected) return with_alpha(accent, 44);
  return rgb(255, 255, 255, hovered ? 26 : 12);
}

}  // namespace kv::ui
