#pragma once
// Pure rules of the System page: the delivery sandbox's counting, the texts
// and colours of the kernel-module manager, the audit list and the tiles.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "diagnostics/audit.h"
#include "diagnostics/kmod_status.h"
#include "engine/core/focus_rules.h"
#include "ui/base/colors.h"

namespace kv::ui {

struct InputEvent;

// Counts the key presses and clicks the compositor really delivers to this
// window. Times are monotonic nanoseconds.
struct DeliverySandbox {
  std::deque<std::uint64_t> recent;        // edges of the last second, oldest first
  std::optional<std::uint64_t> previous;   // the last edge
  std::uint64_t total = 0;                 // edges since the last reset
  double max_gap_ms = 0.0;                 // largest gap under 500 ms
  std::string last_label;                  // e.g. "KEY_F", "BTN_LEFT"
  std::uint64_t keys = 0;                  // of total: key presses
  std::uint64_t clicks = 0;                // of total: button presses ("BTN_" labels)
  bool armed = false;                      // set by the first click; never cleared
};

inline constexpr std::uint64_t kSandboxWindowNs = 1'000'000'000;
inline constexpr double kSandboxGapLimitMs = 500.0;

// The focus line under the sandbox: who has the focus and which source
// tells it (`focus_text` of a running engine, empty otherwise). While the
// sandbox is armed, Korvanteth's own window counts as a target of the keys.
[[nodiscard]] std::string sandbox_focus_line(std::string_view focus_text, bool armed);

// Records one delivered edge at `now_ns`.
void record_delivered_edge(DeliverySandbox& sandbox, std::string_view label, std::uint64_t now_ns);
// The same at the monotonic clock's current time.
void record_delivered_edge(DeliverySandbox& sandbox, std::string_view label);

// Drops the edges more than a second older than `now_ns`; returns how many
// are left (the delivered rate per second).
std::size_t prune_delivered(DeliverySandbox& sandbox, std::uint64_t now_ns);

// Clears the counts; the armed state stays.
void reset_sandbox(DeliverySandbox& sandbox);

// Whether the engine, as configured, presses a key on one channel and clicks
// a mouse button on the other (dual channel, exactly one of the two a
// button): only then are the sandbox's key and click counts comparable.
[[nodiscard]] bool channels_mix_keys_and_clicks(const config::AppConfig& config);

// Whether the clicks arrive far below the keys, as when the desktop's
// libinput debounces the virtual mouse: it merges a fast burst of clicks into
// one long press per trigger hold, while every key press gets through. The
// two channels fire at the same rate, so a sound desktop delivers about as
// many clicks as keys; this says "merged" from kMergeMinKeys keys on when
// fewer than half as many clicks came. No click at all says nothing: the
// pointer was outside the area, where clicks are not counted.
inline constexpr std::uint64_t kMergeMinKeys = 20;
[[nodiscard]] bool clicks_merged(std::uint64_t keys, std::uint64_t clicks, bool keys_and_clicks);

// "Keys: 180   Clicks: 2", under the hint.
[[nodiscard]] std::string channel_counts_text(std::uint64_t keys, std::uint64_t clicks);
inline constexpr std::string_view kClicksMergedText =
    "Clicks arrive far below keys: the desktop (libinput) merges fast clicks into one long press.";
inline constexpr std::string_view kClicksMergedHint = "Run the fix in a terminal, then log out and back in.";

// The sandbox area and the pointer, in window points.
struct SandboxArea {
  float left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] bool contains(float x, float y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};
struct PointerPos {
  float x = 0, y = 0;
};

// The labels of the edges this frame's events deliver, in order: key presses
// that are not auto-repeats wherever the pointer is, button presses only with
// the pointer known and inside the area (edges included).
// One delivered edge: its label and when its event arrived.
struct DeliveredEdge {
  std::string label;
  std::uint64_t time_ns = 0;
};
// The edges among `events` with their own arrival times; an event without a
// time gets `fallback_ns`.
[[nodiscard]] std::vector<DeliveredEdge> delivered_edges(std::span<const InputEvent> events,
                                                         std::optional<PointerPos> pointer, const SandboxArea& area,
                                                         std::uint64_t fallback_ns);
[[nodiscard]] std::vector<std::string> delivered_edge_labels(std::span<const InputEvent> events,
                                                             std::optional<PointerPos> pointer,
                                                             const SandboxArea& area);

// "3 delivered/s", and its colour (green while anything arrives).
[[nodiscard]] std::string rate_text(std::size_t rate);
[[nodiscard]] Rgba8 rate_colour(std::size_t rate);
// The line under the rate.
// `compositor` names the session's compositor (compositor_word).
[[nodiscard]] std::string sandbox_hint(const DeliverySandbox& sandbox, std::string_view compositor);
// Why "Unload" cannot run now (a build or unload job is running).
[[nodiscard]] std::optional<std::string> unload_blocker(bool job_running);
// The kernel-module manager's title, naming the running kernel release.
[[nodiscard]] std::string kmod_manager_title(std::string_view kernel_release);
// The tiles' values: "12" and "4.0 ms".
[[nodiscard]] std::string total_tile_text(std::uint64_t total);
[[nodiscard]] std::string max_gap_tile_text(double max_gap_ms);

// The colour an audit item's title and value are drawn in.
[[nodiscard]] Rgba8 audit_level_colour(diagnostics::AuditLevel level);

// A one-line message under the manager block, shown for its first 3 s.
struct SystemNotice {
  std::string text;
  std::uint64_t set_ns = 0;
};
inline constexpr std::uint64_t kNoticeShownNs = 3'000'000'000;
[[nodiscard]] bool notice_visible(const std::optional<SystemNotice>& notice, std::uint64_t now_ns);
[[nodiscard]] std::string copied_fix_notice(std::string_view title);
inline constexpr std::string_view kCopiedCliNotice = "Copied 1-command Kernel v2 DKMS installer to clipboard.";

// The manager's status row.
struct StatusDotLook {
  std::string text;
  Rgba8 colour;
};
[[nodiscard]] std::array<StatusDotLook, 4> kmod_status_dots(const diagnostics::KmodStatus& status);

// The build button's label and base colour.
struct BuildButtonLook {
  std::string_view label;
  Rgba8 colour;
  bool clickable = true;
};
[[nodiscard]] BuildButtonLook build_button(bool running, bool device_present, Rgba8 accent);
// Why the build button cannot work: the portable build carries no module
// source (unless a source tree's script was found after all).
[[nodiscard]] std::optional<std::string> build_blocker(const diagnostics::KmodStatus& status);

// The line under the job log: a coloured result, a caption, or nothing.
struct ResultLine {
  std::string text;
  Rgba8 colour;
  bool caption = false;  // drawn as a Caption rather than coloured text
};
[[nodiscard]] std::optional<ResultLine> kmod_result_line(std::uint8_t result, const diagnostics::KmodStatus& status);

// A job ended since the last System-page frame.
[[nodiscard]] constexpr bool job_ended(bool was_running, bool running) { return was_running && !running; }

}  // namespace kv::ui
