#pragma once
// Pure rules of the Sober page: labels, value texts, colours, the debug
// stream's filter and how slider positions are stored.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/telemetry/telemetry_snapshot.h"
#include "ui/base/colors.h"
#include "ui/base/machine_facts.h"

namespace kv::ui {

inline constexpr std::string_view kDefaultPlaceId = "13772394625";

// "Play <name> (Pre-Bind + Launch)": the pinned game whose place ID is the
// selected one, else "Place <id>".
[[nodiscard]] std::string play_button_label(const config::AppConfig& config);
// The link the play button launches.
[[nodiscard]] std::string play_link(const config::AppConfig& config);

// Metric tile texts.
[[nodiscard]] std::string fps_caption(std::string_view fps_source);  // "FPS (MangoHud)"
[[nodiscard]] std::string fps_text(double fps);                      // "144 FPS" or "-- FPS"
[[nodiscard]] std::string frame_time_text(double ms);                // "6.94 ms" or "-- ms"
[[nodiscard]] std::string ping_text(double ping_ms);                 // "42.3 ms" or "-- ms"
[[nodiscard]] std::string jitter_text(double jitter_ms, double ping_ms);  // "±3.1 ms" or "-- ms"
[[nodiscard]] Rgba8 ping_colour(bool high_latency);

// "UDMUX Server: …   ·   Region: …   ·   Place: …", or the not-connected text.
[[nodiscard]] std::string server_line(const sober::TelemetrySnapshot& snapshot);

enum class DebugFilter { all = 0, network = 1, errors = 2 };
// Whether a debug-stream line passes the filter (ASCII case ignored).
[[nodiscard]] bool debug_line_passes(std::string_view line, DebugFilter filter);
[[nodiscard]] std::vector<std::string> filter_debug_lines(std::span<const std::string> lines, DebugFilter filter);

// Slider storage: the FRM level as a whole number, distances in steps of 25.
[[nodiscard]] std::uint8_t stored_frm_level(float dragged);
[[nodiscard]] std::uint32_t stored_distance(float dragged);
// Slider value texts.
[[nodiscard]] std::string frm_level_text(unsigned level);   // "Level 7 / 21", "0 (In-Game Slider)"
[[nodiscard]] std::string studs_text(unsigned studs);       // "500 studs"
[[nodiscard]] std::string grass_distance_text(unsigned studs);  // "250 studs", "0 (Disabled)"

// The NVIDIA toggle: low latency and the forced dedicated GPU go together.
void set_nvidia_low_latency(config::AppConfig& config, bool on);

// Texture chips: a level 0..3, or none for "Auto" (override off).
[[nodiscard]] bool texture_chip_selected(const config::AppConfig& config, std::optional<std::uint8_t> level);
void select_texture_chip(config::AppConfig& config, std::optional<std::uint8_t> level);

[[nodiscard]] Rgba8 fflags_tone_colour(sober::FflagsTone tone);

// Notices joined with " · ".
[[nodiscard]] std::string join_notices(std::span<const std::string> notices);

// Why "Restore .bak" cannot run: there is no backup to restore.
[[nodiscard]] std::optional<std::string> restore_blocker(bool have_backup);
// The HiDPI toggle's description, naming this session and monitor.
[[nodiscard]] std::string hidpi_description(const MachineFacts& machine);
// The OpenGL toggle's description, naming the window's graphics device.
[[nodiscard]] std::string opengl_description(const MachineFacts& machine);
// A label colour dimmed like the toolkit dims disabled items.
[[nodiscard]] Rgba8 dimmed_when(bool disabled, Rgba8 colour, float disabled_alpha);
// The line under the custom FFlags check: which allowlist it used.
[[nodiscard]] std::string allowlist_line(const sober::LoadedAllowlist& loaded);

// Fill of a pinned-game card.
[[nodiscard]] Rgba8 deck_card_fill(bool selected, bool hovered, Rgba8 accent);

}  // namespace kv::ui
