#include "diagnostics/system_sources.h"

#include "engine/linux_input/keeper.h"
#include "engine/runtime/focus_watch.h"
#include "engine/runtime/session_watch.h"
#include "sober/launcher/sober_files.h"

namespace kv::diagnostics {

DiagnosticsSources system_sources(const sober::SoberPaths& paths) {
  DiagnosticsSources sources;
  sources.prebind = [] {
    const engine::PrebindStatus status = engine::prebind_status();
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
  sources.focus = [] {
    // Opened as a run would open it, and closed again.
    const engine::FocusEnvironment env = engine::FocusEnvironment::from_process();
    const engine::FocusSelection chosen = engine::select_focus_source(env, engine::default_focus_factories());
    FocusFacts facts;
    if (chosen.source) facts.source = std::string(engine::focus_source_name(chosen.source->kind()));
    facts.desktop = chosen.desktop;
    facts.partial = chosen.partial;
    facts.xwayland = !env.display.empty() && !env.wayland_display.empty();
    facts.unsupported = chosen.unsupported;
    facts.remedy = chosen.remedy;
    facts.remedy_command = chosen.remedy_command;
    return facts;
  };
  return sources;
}

}  // namespace kv::diagnostics
