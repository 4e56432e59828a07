#pragma once
// The machine's status the pages show: the kernel module's state, the
// latency audit and Sober's status. Read afresh on a worker (outside
// programs answer slowly); the results replace the held ones when the job
// ends. A refresh asked for while one runs follows it.

#include <memory>

#include "diagnostics/diagnostics.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/launcher/sober_paths.h"
#include "ui/base/background_jobs.h"

namespace kv::ui {

class StatusRefresh {
 public:
  // `live` false (headless callers) never reads the machine.
  StatusRefresh(sober::SoberPaths paths, bool live);

  void request(BackgroundJobs& jobs);

  [[nodiscard]] const diagnostics::Diagnostics& diagnostics() const { return state_->diagnostics; }
  [[nodiscard]] diagnostics::Diagnostics& diagnostics() { return state_->diagnostics; }
  // Shared with the Sober page, whose actions read it afresh too.
  [[nodiscard]] const std::shared_ptr<sober::SoberStatus>& sober_status() const { return sober_status_; }

 private:
  struct State {
    diagnostics::Diagnostics diagnostics;
    bool again = false;
  };
  static void submit(BackgroundJobs& jobs, const std::shared_ptr<State>& state,
                     const std::shared_ptr<sober::SoberStatus>& sober_status, const sober::SoberPaths& paths);

  sober::SoberPaths paths_;
  bool live_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<sober::SoberStatus> sober_status_ = std::make_shared<sober::SoberStatus>();
};

}  // namespace kv::ui
