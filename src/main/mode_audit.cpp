#include <cstdio>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/system_root.h"
#include "main/modes.h"

namespace kv::app {

namespace {

// Stand-in for the keeper's pre-bind status until the keeper is part of this
// build: the same answers for the kernel node and /dev/uinput, without asking
// a keeper. WIRE: replace with the keeper's prebind_status() (ready, message).
diag::PrebindFacts prebind_without_keeper() {
  if (diag::opens_read_write("/dev/korvanteth")) return {true, "Kernel v2 virtual keyboard + mouse pre-bound"};
  if (diag::opens_read_write("/dev/uinput")) return {false, "/dev/uinput accessible — click Pre-Bind or Launch Sober"};
  return {false, "Missing /dev/uinput permission (see Diagnostics)"};
}

}  // namespace

int run_audit_mode(const config::AppConfig& /*config*/) {
  std::fputs("Korvanteth v3 Linux Latency Audit:\n", stdout);

  diag::DiagnosticsSources sources;
  sources.prebind = prebind_without_keeper;
  // WIRE: once the frame-rate cap reader is in the build, detect Sober's paths
  // and read the cap from them:
  //   const auto paths = sober::SoberPaths::detect();
  //   sources.framerate_cap = [paths] { return sober::read_framerate_cap(paths.global_basic_settings); };
  // Until then the cap reads as not found.

  diag::Diagnostics diagnostics;
  diag::refresh_diagnostics(diagnostics, sources);
  for (const diag::AuditItem& item : diagnostics.audit) {
    const std::string text = diag::format_audit_item(item);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}

}  // namespace kv::app
