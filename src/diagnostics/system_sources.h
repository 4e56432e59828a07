#pragma once

// The real facts behind a diagnostics refresh: the keeper's pre-bind status,
// Sober's frame-rate cap and the session's start (from logind), read from
// this machine.

#include "diagnostics/diagnostics.h"
#include "sober/launcher/sober_paths.h"

namespace kv::diagnostics {

[[nodiscard]] DiagnosticsSources system_sources(const sober::SoberPaths& paths);

}  // namespace kv::diagnostics
