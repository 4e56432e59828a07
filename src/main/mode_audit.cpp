#include <cstdio>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/system_sources.h"
#include "main/modes.h"
#include "sober/launcher/sober_paths.h"

namespace kv::main {

int run_audit_mode(const config::AppConfig& /*config*/) {
  const sober::SoberPaths paths = sober::SoberPaths::detect();
  std::fputs("Korvanteth v3 Linux Latency Audit:\n", stdout);

  diagnostics::Diagnostics diagnostics;
  diagnostics::refresh_diagnostics(diagnostics, diagnostics::system_sources(paths));
  for (const diagnostics::AuditItem& item : diagnostics.audit) {
    const std::string text = diagnostics::format_audit_item(item);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}

}  // namespace kv::main
