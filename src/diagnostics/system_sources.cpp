/*
 * Supplies two callbacks that look up the pre-bind status and the frame-rate cap when called, not
 * when built.
 */
#include "diagnostics/system_sources.h"

#include "engine/linux_input/keeper.h"
#include "sober/launcher/sober_files.h"

namespace kv::diag {

DiagnosticsSources system_sources(const sober::SoberPaths& paths) {
  DiagnosticsSources sources;
  sources.prebind = [] {
    const input::PrebindStatus status = input::prebind_status();
    return PrebindFacts{status.ready, status.message};
  };
  // The path is captured by copy, so the callback may outlive `paths`.
  sources.framerate_cap = [settings = paths.global_basic_settings] { return sober::read_framerate_cap(settings); };
  return sources;
}

}  // namespace kv::diag
