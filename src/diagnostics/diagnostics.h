#pragma once

// The diagnostics the System page and --audit show: the kernel module status
// and the audit list, refreshed together in one pass.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "diagnostics/audit.h"
#include "diagnostics/kmod_status.h"

namespace kv::diagnostics {

struct Diagnostics {
  KmodStatus kmod;
  std::vector<AuditItem> audit;
};

// Where a refresh takes its facts from. Facts owned by other parts of the
// program come in through the callbacks and are asked afresh on every
// refresh; an unset callback reads as "not ready" / "no cap".
struct DiagnosticsSources {
  KmodProbe probe;  // also gives the root for the audit's reads
  std::function<PrebindFacts()> prebind;
  std::function<std::optional<std::uint32_t>()> framerate_cap;
  std::function<SessionInfo()> session = read_session_env;
  // When the desktop session began (µs, realtime); unset: not known.
  std::function<std::optional<std::uint64_t>()> session_start;
  // Which source tells the focus here; unset: not looked at.
  std::function<FocusFacts()> focus;
};

// Replaces both the status and the audit list with fresh readings.
void refresh_diagnostics(Diagnostics& state, const DiagnosticsSources& sources);

}  // namespace kv::diagnostics
