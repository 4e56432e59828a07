#include "ui/pages/clash_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/core/engine_settings.h"
#include "engine/core/key_names.h"

namespace kv::ui {

using config::Profile;

// The order of the tests is the priority: a pause reason hides firing, and firing hides armed. A
// pause text counts only while the engine runs, so one left over after a stop is not shown.
ColouredText engine_status(const engine::EngineStats& stats) {
  if (stats.running && !stats.paused.empty()) return {stats.paused, kWarning};
  if (stats.firing) return {stats.boost ? "Boost Overdrive" : "Firing", kSuccess};
  if (stats.running) return {"Armed", kWarning};
  return {"Standby", kTextMuted};
}

ColouredText focus_caption(const engine::EngineStats& stats, config::FocusPolicy policy) {
  if (!stats.running || stats.focus_text.empty()) {
    switch (policy) {
      case config::FocusPolicy::auto_:
        return {"Keys only while Sober has the focus, where the desktop tells it", kTextMuted};
      case config::FocusPolicy::strict:
        return {"Keys only while Sober has the focus; none where the desktop cannot tell it", kTextMuted};
      case config::FocusPolicy::off:
        return {"Focus suspend off: keys go to whichever window has the focus", kTextMuted};
    }
  }
  if (policy == config::FocusPolicy::off) return {stats.focus_text, kTextMuted};
  const bool allows =
      engine::focus_allows_keys(policy, stats.focus.status, stats.focus.status == engine::FocusStatus::own);
  if (stats.focus.status == engine::FocusStatus::game) return {stats.focus_text, kSuccess};
  if (stats.focus.status == engine::FocusStatus::own && allows) return {stats.focus_text, kSuccess};
  return {stats.focus_text, kWarning};
}

std::optional<std::string> refused_settings_note(const engine::EngineStats& stats) {
  if (!stats.running || stats.settings_refused.empty()) return std::nullopt;
  return fmt::format("The kernel module still runs the earlier settings, not these: {}.", stats.settings_refused);
}

std::string rate_text(double edges_per_sec) {
  return fmt::format("{:.0f}", edges_per_sec);
}

std::string session_caption(const engine::EngineStats& stats, bool dual_channel) {
  if (!dual_channel) return fmt::format("Session {} edges", stats.total_presses);
  return fmt::format("Primary {:.0f}/s  \u00b7  Secondary {:.0f}/s  \u00b7  Session {} edges", stats.primary_per_sec,
                     stats.secondary_per_sec, stats.total_presses);
}

// The highest sample, but at least 100. The floor keeps a slow session from filling the graph and
// keeps graph_points from dividing by zero when the history is all zeros.
float graph_scale(std::span<const float> history) {
  float scale = 100.0f;
  for (const float v : history) scale = std::max(scale, v);
  return scale;
}

std::vector<ImVec2> graph_points(std::span<const float> history, float left, float top, float width, float height) {
  std::vector<ImVec2> points;
  const std::size_t n = history.size();
  if (n == 0) return points;
  points.reserve(n);
  const float scale = graph_scale(history);
  const float bottom = top + height;
  for (std::size_t j = 0; j < n; ++j) {
    // Samples are spread evenly over the width: five samples over 400 lie 100 apart. A single one
    // would divide by n - 1 = 0, so it sits at the left edge.
    const float x = n > 1 ? left + static_cast<float>(j) / static_cast<float>(n - 1) * width : left;
    const float f = std::clamp(history[j] / scale, 0.0f, 1.0f);
    // Leaves 4 free below the curve and 8 above it: at height 128 a zero lies 124 below the top,
    // and a full-scale sample at 124 - 116 = 8.
    points.emplace_back(x, (bottom - 4.0f) - f * (height - 12.0f));
  }
  return points;
}

std::string jitter_tile_text(double p95_us) {
  return fmt::format("{:.1f} \u00b5s", p95_us);
}

std::string t2f_tile_text(double t2f_us) {
  // Values up to 0.1 count as no measurement and show as dashes.
  return t2f_us > 0.1 ? fmt::format("{:.0f} \u00b5s", t2f_us) : std::string("-- \u00b5s");
}

std::string fps_tile_text(double fps, std::uint32_t fps_target) {
  // Below 10 the live figure is not used, and the configured target appears with a star: 0 fps
  // with a target of 240 reads 240*.
  return fps >= 10.0 ? fmt::format("{:.0f}", fps) : fmt::format("{}*", fps_target);
}

ColouredText ping_tile(double ping_ms, bool high_latency) {
  // Text and colour are decided separately. The colour follows the caller's flag and not the
  // number, so even the dashes can appear in the warning colour.
  return {ping_ms > 0.5 ? fmt::format("{:.0f} ms", ping_ms) : std::string("-- ms"),
          high_latency ? kWarning : kTextPrimary};
}

namespace {

std::string hold_phrase(std::uint32_t hold_us) {
  return fmt::format("{:.1f} ms", static_cast<double>(hold_us) / 1000.0);
}

std::string edge_count(std::uint32_t n) {
  return fmt::format("{} {}", n, n == 1 ? "edge" : "edges");
}

std::string channel_phrase(const config::ProfilePreset& p) {
  if (!p.dual_channel) return "single-channel";
  return fmt::format("180-deg dual-channel ({:.0f} edges/s)", edges_per_second(p.kps, true));
}

}  // namespace

// Describes the profile's preset and not the current settings, so moving a slider leaves the text
// as it is. Preset fields that may be absent have a fallback, such as 1 edge per frame.
std::string profile_description(Profile profile) {
  const config::ProfilePreset& p = config::profile_preset(profile);
  switch (profile) {
    case Profile::auto_sync:
      return fmt::format(
          "Locks to live Sober FPS, {} per frame up to {:.0f} KPS/ch, with an automatic >={} hold and {}. "
          "Zero Wayland/SDL backlog.",
          edge_count(p.edges_per_frame.value_or(1)), p.kps, hold_phrase(engine::kAutoSyncHoldFloorUs),
          p.dual_channel ? std::string("180-deg dual-channel") : std::string("single-channel"));
    case Profile::frame_sync:
      return fmt::format(
          "Fixed FPS cadence, {} per frame, with golden-ratio phase sweep so edges never beat-lock behind "
          "rendered frames; {} hold.",
          edge_count(p.edges_per_frame.value_or(1)), hold_phrase(p.hold_us));
    case Profile::ping_wave:
      // An absent flush time counts as 0, and both are worded as sized from the ping. The optional
      // is therefore dereferenced only when it holds a non-zero value.
      return fmt::format(
          "Micro-bursts of {} presses at {:.0f} KPS/ch, then a queue-flush breather {} so stale presses never "
          "trigger parry cooldown; {} hold.",
          p.wave_burst_count.value_or(1), p.kps,
          p.wave_flush_us.value_or(0) == 0 ? std::string("sized from the server ping")
                                           : fmt::format("of {}", hold_phrase(*p.wave_flush_us)),
          hold_phrase(p.hold_us));
    case Profile::clash:
      return fmt::format("{} ms arm delay, {:.0f} KPS/ch {} with {} Sober-safe hold width.", p.arm_ms, p.kps,
                         channel_phrase(p), hold_phrase(p.hold_us));
    case Profile::ramp:
      return fmt::format(
          "Starts at {:.0f} KPS/ch and ramps over {} ms to {:.0f} KPS/ch matching late-clash acceleration; {} hold.",
          p.ramp_start_kps.value_or(p.kps), p.ramp_ms.value_or(0), p.kps, hold_phrase(p.hold_us));
    case Profile::raw:
      return fmt::format("Unthrottled {:.0f} KPS/ch {} raw {}/Kernel throughput for stress benchmarks.", p.kps,
                         channel_phrase(p), kNativeName);
    case Profile::classic:
      // The tap length comes from default-constructed engine settings, so the sentence follows
      // that default instead of repeating a number.
      return fmt::format(
          "Short tap emits one {:.0f} ms parry. Holding past the {} ms arm delay starts {} repeat at {:.0f} KPS.",
          static_cast<double>(engine::EngineSettings{}.tap_us) / 1000.0, p.arm_ms, channel_phrase(p), p.kps);
  }
  // Reached for a value outside the enumeration. Leaving out a default case lets compilers warn
  // when a new profile has no text.
  return {};
}

double edges_per_second(double kps, bool dual_channel) {
  return dual_channel ? kps * 2.0 : kps;
}

std::string kps_text(double kps, double edges_per_sec) {
  return fmt::format("{:.0f} KPS  ({:.0f} edges/s)", kps, edges_per_sec);
}

std::string arm_text(std::uint32_t arm_ms) {
  return arm_ms == 0 ? std::string("0 ms (Instant Clash)") : fmt::format("{} ms", arm_ms);
}

std::string hold_text(std::uint32_t hold_us) {
  // Zero means automatic and not a width of nothing, so it shows the floor instead; 8500 reads
  // 8.50 ms (8500 µs).
  if (hold_us == 0) {
    return fmt::format("Auto (>={:.1f} ms Safe)", static_cast<double>(engine::kAutoSyncHoldFloorUs) / 1000.0);
  }
  return fmt::format("{:.2f} ms ({} \u00b5s)", static_cast<double>(hold_us) / 1000.0, hold_us);
}

// Rounds a slider value to the nearest multiple of the step and fits it into 32 unsigned bits.
// With step 250, 1120 is 4.48 steps and gives 1000, while 1130 is 4.52 steps and gives 1250.
std::uint32_t stored_steps(double v, double step) {
  const double r = std::round(v / step) * step;  // std::round: halves away from zero
  // The negated form matters: r <= 0.0 is false for NaN and would let it through to the cast,
  // where converting it to an integer is undefined.
  if (!(r > 0.0)) return 0;                      // also NaN
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // The range is tested before the cast, because converting a double that does not fit is
  // undefined too; such values become the maximum.
  return r >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

bool rate_chip_selected(double kps, int rate) {
  // A tolerance instead of equality: 59.5 still selects the chip for 60, while 59 or 61 does not.
  return std::fabs(kps - static_cast<double>(rate)) < 1.0;
}

// The limits count the edges of both channels and include their upper end. On two channels, 90 KPS
// makes 180 and is still optimal, 160 makes 320 and is a warning, and 161 makes 322 and is an
// error.
ColouredText lag_guard(double edges_per_sec) {
  if (edges_per_sec <= 180.0) {
    return {"Clash Lag Guard: Optimal zero-lag zone (no Wayland/Lua event flooding)", kSuccess};
  }
  if (edges_per_sec <= 320.0) {
    return {"Clash Lag Guard: Aggressive \u2014 drop to 60 KPS/ch if Sober frames dip", kWarning};
  }
  return {"Lag Risk: >320 edges/s can choke Sober's Wayland/Lua InputBegan loop and freeze clashes", kError};
}

namespace {

// The two numbers in each row are the slider's ends, in the unit the field is stored in, which may
// differ from the unit shown. These tables have static storage, so the spans that profile_rows
// returns stay valid.
constexpr std::array<TuneRow, 2> kFrameRows{{
    {"Edges per Sober Frame", TuneField::edges_per_frame, 1.0f, 6.0f},
    {"Fallback Target FPS", TuneField::fps_target, 60.0f, 600.0f},
}};
constexpr std::array<TuneRow, 2> kWaveRows{{
    {"Wave Burst Edges", TuneField::wave_burst_count, 1.0f, 12.0f},
    {"Queue Flush Breather", TuneField::wave_flush_us, 0.0f, 12000.0f},
}};
constexpr std::array<TuneRow, 2> kRampRows{{
    {"Ramp Start Rate", TuneField::ramp_start_kps, 60.0f, 2000.0f},
    {"Ramp Duration", TuneField::ramp_ms, 50.0f, 1500.0f},
}};
constexpr std::array<TuneRow, 1> kSpinRows{{
    {"x86-64 Pause Spin Window", TuneField::spin_us, 100.0f, 2500.0f},
}};

}  // namespace

// Profiles with the same adjustable fields share a table. An unknown value gives an empty span,
// for which the page draws no rows.
std::span<const TuneRow> profile_rows(Profile profile) {
  switch (profile) {
    case Profile::auto_sync:
    case Profile::frame_sync:
      return kFrameRows;
    case Profile::ping_wave:
      return kWaveRows;
    case Profile::ramp:
      return kRampRows;
    case Profile::clash:
    case Profile::raw:
    case Profile::classic:
      return kSpinRows;
  }
  return {};
}

namespace {

// Where each tuning row's value is stored, and in what unit (also its
// slider's keyboard step). The ramp's start rate is a double, rounded to a
// whole rate; the others are whole counts of their step. In TuneField order.
struct TuneSlot {
  TuneField field;
  std::uint32_t config::AppConfig::*counted;  // none for the ramp's start rate
  float step;
  const char* unit;  // what the row's text puts after the value
};
constexpr std::array<TuneSlot, 7> kTuneSlots{{
    {TuneField::edges_per_frame, &config::AppConfig::edges_per_frame, 1.0f, "x / frame"},
    {TuneField::fps_target, &config::AppConfig::fps_target, 10.0f, " FPS"},
    {TuneField::wave_burst_count, &config::AppConfig::wave_burst_count, 1.0f, " edges"},
    {TuneField::wave_flush_us, &config::AppConfig::wave_flush_us, 250.0f, " ms"},
    {TuneField::ramp_start_kps, nullptr, 1.0f, " KPS"},
    {TuneField::ramp_ms, &config::AppConfig::ramp_ms, 25.0f, " ms"},
    {TuneField::spin_us, &config::AppConfig::spin_us, 50.0f, " \u00b5s"},
}};
static_assert(std::ranges::all_of(kTuneSlots, [](const TuneSlot& t) {
  return &t - kTuneSlots.data() == static_cast<std::ptrdiff_t>(t.field);
}));

const TuneSlot& tune_slot(TuneField field) {
  return kTuneSlots[static_cast<std::size_t>(field)];
}

}  // namespace

float tune_value(const config::AppConfig& c, TuneField field) {
  if (const auto counted = tune_slot(field).counted) return static_cast<float>(c.*counted);
  return static_cast<float>(c.ramp_start_kps);
}

std::string tune_text(const config::AppConfig& c, TuneField field) {
  const TuneSlot& slot = tune_slot(field);
  switch (field) {
    case TuneField::wave_flush_us:
      if (c.wave_flush_us == 0) return "Auto (Ping \u00d7 2.2)";
      return fmt::format("{:.1f}{}", static_cast<double>(c.wave_flush_us) / 1000.0, slot.unit);
    case TuneField::ramp_start_kps:
      return fmt::format("{:.0f}{}", c.ramp_start_kps, slot.unit);
    default:
      return fmt::format("{}{}", c.*slot.counted, slot.unit);
  }
}

float tune_step(TuneField field) {
  return tune_slot(field).step;
}

void store_tune(config::AppConfig& c, TuneField field, float v) {
  const TuneSlot& slot = tune_slot(field);
  if (slot.counted) {
    c.*slot.counted = stored_steps(v, slot.step);
  } else {
    c.ramp_start_kps = std::round(static_cast<double>(v));
  }
}

std::string_view backend_label(config::EngineBackend backend) {
  for (const BackendOption& o : kBackendOptions) {
    if (o.backend == backend) return o.label;
  }
  // A backend missing from the options borrows the first option's label, so the combo box still
  // has something to show.
  return kBackendOptions[0].label;
}

namespace {

// The code a binding resolves to as the engine resolves it: the trigger and
// the primary key fall back to their defaults, the others may be unset.
std::optional<std::uint16_t> code_of(std::string_view name) {
  if (auto b = engine::parse_key_name(name)) return b->code;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> binding_warnings(const config::AppConfig& c) {
  std::vector<std::string> warnings;
  const std::uint16_t trigger = engine::key_code_or(c.trigger, engine::kBtnExtra);
  const std::uint16_t primary = engine::key_code_or(c.spam, engine::kKeyF);
  const std::optional<std::uint16_t> secondary = c.dual_channel ? code_of(c.secondary_spam) : std::nullopt;
  if (code_of(c.emergency_stop) == trigger) {
    warnings.emplace_back("Trigger is also the Emergency Stop key: every press stops the engine, so it never fires.");
  }
  if (primary == trigger) {
    warnings.emplace_back(
        "Trigger is also the Primary output key: the engine's own presses would mix with the trigger.");
  }
  if (secondary == trigger) {
    warnings.emplace_back(
        "Trigger is also the Secondary output key: the engine's own presses would mix with the trigger.");
  }
  if (secondary == primary) {
    warnings.emplace_back(
        "Primary and Secondary are the same key: both channels would press it; pick another Secondary.");
  }
  return warnings;
}

// An empty result means the row is usable; a text both blocks it and gives the reason.
std::optional<std::string> secondary_blocker(bool dual_channel) {
  if (dual_channel) return std::nullopt;
  return "Turn on 180\u00b0 Dual-Channel Interleave to use a second output key.";
}

std::optional<std::string> benchmark_blocker(bool engine_running) {
  if (!engine_running) return std::nullopt;
  return "Stop the engine first: the benchmark and the engine would each run a real-time worker on the same cores.";
}

ColouredText prebind_dot(bool ready) {
  return ready ? ColouredText{"Sober Pre-Bind Ready", kSuccess} : ColouredText{"Sober Pre-Bind Idle", kWarning};
}

}  // namespace kv::ui
