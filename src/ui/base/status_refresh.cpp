#include "ui/base/status_refresh.h"

#include <utility>

#include "diagnostics/system_sources.h"

namespace kv::ui {

StatusRefresh::StatusRefresh(sober::SoberPaths paths, bool live) : paths_(std::move(paths)), live_(live) {}

void StatusRefresh::request(BackgroundJobs& jobs) {
  if (!live_) return;
  submit(jobs, state_, sober_status_, paths_);
}

void StatusRefresh::submit(BackgroundJobs& jobs, const std::shared_ptr<State>& state,
                           const std::shared_ptr<sober::SoberStatus>& sober_status, const sober::SoberPaths& paths) {
  const bool started =
      jobs.submit(JobKind::diagnostics, [&jobs, state, sober_status, paths]() -> BackgroundJobs::Finish {
        diagnostics::Diagnostics fresh;
        diagnostics::refresh_diagnostics(fresh, diagnostics::system_sources(paths));
        sober::SoberStatus status = sober::probe_sober_status(paths);
        // The finish step runs inside jobs.collect(), so `jobs` is there to take
        // the refresh that was asked for meanwhile.
        return [&jobs, state, sober_status, paths, fresh = std::move(fresh), status = std::move(status)]() mutable {
          state->diagnostics = std::move(fresh);
          *sober_status = std::move(status);
          if (state->again) {
            state->again = false;
            submit(jobs, state, sober_status, paths);
          }
        };
      });
  // The running one may have read the machine before the change that asked.
  if (!started) state->again = true;
}

}  // namespace kv::ui
