#include "diagnostics/system_sources.h"

#include "engine/linux_input/keeper.h"
#include "engine/runtime/session_watch.h"
#include "sober/launcher/sober_files.h"

namespace kv::diag {

DiagnosticsSources system_sources(const sober::SoberPaths& paths) {
  DiagnosticsSources sources;
  sources.prebind = [] {
    const input::PrebindStatus status = input::prebind_status();
    return PrebindFacts{status.ready, status.message};
  };
  sources.framerate_cap = [settings = paths.global_basic_settings] { return sober::read_framerate_cap(settings); };
  sources.session_start = []() -> std::optional<std::uint64_t> {
    // Without logind the start is unknown; the audit then cannot tell a
    // file the desktop has not read yet.
    auto start = engine::read_session_start_us();
    if (!start) return std::nullopt;
    return *start;
  };
  return sources;
}

}  // namespace kv::diag
