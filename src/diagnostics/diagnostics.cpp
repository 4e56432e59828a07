#include "diagnostics/diagnostics.h"

namespace kv::diagnostics {

void refresh_diagnostics(Diagnostics& state, const DiagnosticsSources& sources) {
  state.kmod = read_kmod_status(sources.probe);
  AuditInputs inputs;
  inputs.root = sources.probe.root;
  inputs.kmod = state.kmod;
  if (sources.prebind) inputs.prebind = sources.prebind();
  if (sources.framerate_cap) inputs.framerate_cap = sources.framerate_cap();
  if (sources.session) inputs.session = sources.session();
  if (sources.session_start) inputs.session_start_us = sources.session_start();
  if (sources.focus) inputs.focus = sources.focus();
  state.audit = run_audit(inputs);
}

}  // namespace kv::diagnostics
