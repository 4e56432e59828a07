#include "ui/pages/system_rules.h"

#include <fmt/format.h>

#include <utility>

#include "engine/core/key_names.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "ui/base/input_event.h"

namespace kv::ui {

void record_delivered_edge(DeliverySandbox& sandbox, std::string_view label, std::uint64_t now_ns) {
  if (sandbox.previous) {
    const double gap_ms = now_ns > *sandbox.previous ? static_cast<double>(now_ns - *sandbox.previous) / 1e6 : 0.0;
    if (gap_ms < kSandboxGapLimitMs && gap_ms > sandbox.max_gap_ms) sandbox.max_gap_ms = gap_ms;
  }
  sandbox.previous = now_ns;
  sandbox.total += 1;
  sandbox.last_label = std::string(label);
  if (label.starts_with("BTN_")) {
    sandbox.clicks += 1;
  } else {
    sandbox.keys += 1;
  }
  sandbox.recent.push_back(now_ns);
  (void)prune_delivered(sandbox, now_ns);
}

void record_delivered_edge(DeliverySandbox& sandbox, std::string_view label) {
  record_delivered_edge(sandbox, label, platform::now_ns());
}

std::size_t prune_delivered(DeliverySandbox& sandbox, std::uint64_t now_ns) {
  // The first comparison keeps edges stamped at or after now_ns, whose age would wrap. An edge
  // exactly one second old stays: at 1.5 s, an edge from 0.4 s is dropped and one from 0.5 s is
  // kept.
  while (!sandbox.recent.empty() && now_ns > sandbox.recent.front() &&
         now_ns - sandbox.recent.front() > kSandboxWindowNs)
    sandbox.recent.pop_front();
  return sandbox.recent.size();
}

void reset_sandbox(DeliverySandbox& sandbox) {
  sandbox.recent.clear();
  sandbox.previous.reset();
  sandbox.total = 0;
  sandbox.max_gap_ms = 0.0;
  sandbox.last_label.clear();
  sandbox.keys = 0;
  sandbox.clicks = 0;
}

bool channels_mix_keys_and_clicks(const config::AppConfig& config) {
  if (!config.dual_channel) return false;
  // Resolved as the engine resolves them: an unknown primary is KEY_F, an
  // unknown secondary is no channel.
  const auto secondary = engine::parse_key_name(config.secondary_spam);
  if (!secondary) return false;
  const bool primary_clicks = engine::is_mouse_button(engine::key_code_or(config.spam, engine::kKeyF));
  return primary_clicks != engine::is_mouse_button(*secondary);
}

bool clicks_merged(std::uint64_t keys, std::uint64_t clicks, bool keys_and_clicks) {
  return keys_and_clicks && keys >= kMergeMinKeys && clicks > 0 && clicks * 2 < keys;
}

std::string channel_counts_text(std::uint64_t keys, std::uint64_t clicks) {
  return fmt::format("Keys: {}   Clicks: {}", keys, clicks);
}

std::vector<DeliveredEdge> delivered_edges(std::span<const InputEvent> events, std::optional<PointerPos> pointer,
                                           const SandboxArea& area, std::uint64_t fallback_ns) {
  std::vector<DeliveredEdge> edges;
  for (const InputEvent& e : events) {
    if (!e.pressed) continue;
    // A time of 0 marks an event that carries no arrival time.
    const std::uint64_t at = e.time_ns != 0 ? e.time_ns : fallback_ns;
    if (e.kind == InputEvent::Kind::key) {
      // Skipping repeats makes a held key count once, however long it is down.
      if (!e.repeat) edges.push_back({"KEY_" + e.name, at});
    } else if (pointer && area.contains(pointer->x, pointer->y)) {
      edges.push_back({"BTN_" + e.name, at});
    }
  }
  return edges;
}

std::vector<std::string> delivered_edge_labels(std::span<const InputEvent> events, std::optional<PointerPos> pointer,
                                               const SandboxArea& area) {
  std::vector<std::string> labels;
  // The times are thrown away, so 0 will do as the fallback.
  for (DeliveredEdge& e : delivered_edges(events, pointer, area, 0)) labels.push_back(std::move(e.label));
  return labels;
}

std::string rate_text(std::size_t rate) { return fmt::format("{} delivered/s", rate); }

Rgba8 rate_colour(std::size_t rate) { return rate > 0 ? kSuccess : kTextPrimary; }

std::string sandbox_focus_line(std::string_view focus_text, bool armed) {
  const std::string own = armed ? " · this window counts as a target while armed" : "";
  if (focus_text.empty()) return "Focus: followed while the engine runs" + own;
  if (focus_text.starts_with("Focus")) return std::string(focus_text) + own;
  return "Focus: " + std::string(focus_text) + own;
}

std::string sandbox_hint(const DeliverySandbox& sandbox, std::string_view compositor) {
  if (!sandbox.armed) return fmt::format("Click here to arm live {} delivery counter", compositor);
  // A reset clears the label but not the armed flag, so the hint then returns to the prompt below.
  if (!sandbox.last_label.empty()) return sandbox.last_label;
  return "Sandbox armed \u2014 press or hold trigger now";
}

std::optional<std::string> unload_blocker(bool job_running) {
  if (!job_running) return std::nullopt;
  return "A kernel-module job is running; Unload is available when it ends.";
}

std::string kmod_manager_title(std::string_view kernel_release) {
  const std::string_view release = platform::trim(kernel_release);
  // Tested after trimming, so a release that trims to nothing gets the plain title instead of a
  // gap before "DKMS".
  if (release.empty()) return "Kernel v2 Hard-IRQ Manager (DKMS)";
  return fmt::format("Kernel v2 Hard-IRQ Manager ({} DKMS)", release);
}

std::string total_tile_text(std::uint64_t total) { return fmt::format("{}", total); }

std::string max_gap_tile_text(double max_gap_ms) { return fmt::format("{:.1f} ms", max_gap_ms); }

Rgba8 audit_level_colour(diagnostics::AuditLevel level) {
  switch (level) {
    case diagnostics::AuditLevel::ok:
      return kSuccess;
    case diagnostics::AuditLevel::warn:
      return kWarning;
    case diagnostics::AuditLevel::fail:
      break;
  }
  return kError;
}

bool notice_visible(const std::optional<SystemNotice>& notice, std::uint64_t now_ns) {
  if (!notice) return false;
  // A notice stamped later than now_ns counts as visible; testing that first keeps the subtraction
  // from wrapping. At an age of exactly 3 s the notice is gone.
  return now_ns < notice->set_ns || now_ns - notice->set_ns < kNoticeShownNs;
}

std::string copied_fix_notice(std::string_view title) {
  return fmt::format("Copied fix command for {} to clipboard.", title);
}

std::array<StatusDotLook, 4> kmod_status_dots(const diagnostics::KmodStatus& s) {
  return {{
      {fmt::format("Kernel: {}", s.kernel_release), kTextPrimary},
      s.headers_present ? StatusDotLook{"Headers: Ready", kSuccess} : StatusDotLook{"Headers: Missing", kWarning},
      s.dkms_present ? StatusDotLook{"DKMS: Ready", kSuccess} : StatusDotLook{"DKMS: Optional", kTextMuted},
      s.device_rw        ? StatusDotLook{"Module: Active (RW)", kSuccess}
      : s.device_present ? StatusDotLook{"Module: Loaded (Perm)", kWarning}
                         : StatusDotLook{"Module: Not Loaded", kError},
  }};
}

BuildButtonLook build_button(bool running, bool device_present, Rgba8 accent) {
  // A running job takes precedence over the device state and makes the button unclickable.
  if (running) return {"Building & Loading Kernel v2...", kWarning, false};
  return {device_present ? "Rebuild & Reload Kernel v2 (DKMS)" : "Build & Load Kernel v2 (DKMS)", accent, true};
}

std::optional<std::string> build_blocker(const diagnostics::KmodStatus& status) {
  if (status.portable_build && !status.install_script) return std::string(diagnostics::kPortableKmodText);
  return std::nullopt;
}

// The node is the input group's (mode 0660), like the keyboards and mice.
constexpr std::string_view kKmodGroupHint =
    "/dev/korvanteth belongs to the input group (mode 0660): add yourself with sudo usermod -aG input $USER and "
    "log in again.";

std::optional<ResultLine> kmod_result_line(std::uint8_t result, const diagnostics::KmodStatus& status) {
  switch (result) {
    case 1:
      return ResultLine{"Kernel v2 Hard-IRQ module built and loaded.", kSuccess};
    case 0:
      return ResultLine{"Kernel build did not complete.", kError};
    case 3:
      return ResultLine{"Kernel v2 Hard-IRQ module unloaded.", kSuccess};
    case 4:
      return ResultLine{"Kernel v2 Hard-IRQ module was not unloaded.", kError};
    default:
      break;
  }
  if (status.device_rw) return std::nullopt;
  if (status.device_present) {
    return ResultLine{std::string(kKmodGroupHint), kTextMuted, true};
  }
  if (build_blocker(status)) return ResultLine{std::string(diagnostics::kPortableKmodText), kTextMuted, true};
  return ResultLine{fmt::format("Prompts once via Polkit (pkexec): installs {} if needed, builds korvanteth.ko via "
                                "DKMS (auto-rebuilds on kernel updates), installs udev rules & loads immediately.",
                                status.headers_package),
                    kTextMuted, true};
}

}  // namespace kv::ui
