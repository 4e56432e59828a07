#pragma once
// Work that waits on another process, the bus, a dialog or a file of unknown
// size runs here, never on the GUI thread: one worker thread per kind of job,
// at most one job of a kind at a time. The worker computes; what it returns
// is a small step that the GUI thread runs at the start of a frame
// (collect()), so results touch the App only where the App lives.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/owned_thread.h"

namespace kv::ui {

enum class JobKind : unsigned char {
  sober_action,  // Apply, Kill & Apply, Restore
  keeper,        // starting the keeper for Pre-Bind, Play and Start Engine
  diagnostics,   // the kernel-module status and the audit
  file_picker,   // a picker and what is done with the picked file (copy, ffmpeg)
  media_import,  // a dropped background file's checks, copy and decode
  font,          // fc-match and the font copy
  benchmark,     // the clash page's timed run
  overlay_removal,  // Wipe All and Reset Fonts, in a folder the sandbox may keep refilling
  folder_open,      // Open Logs and Open Folder: the walk and the portal call over the bus
  count,
};

class BackgroundJobs {
 public:
  // What a job hands back: run once on the GUI thread by collect().
  using Finish = std::function<void()>;
  using Work = std::function<Finish()>;

  BackgroundJobs() = default;
  // Waits a bounded time for running jobs (each outside program has its own
  // time-out). A job still running then is asked to stop (the outside
  // program it waits for is killed) and joined when the process exits, its
  // result dropped: closing the window does not wait for it.
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Starts `work` on a new worker of `kind`. False (and nothing runs) while a
  // job of that kind is still running or waiting to be collected.
  bool submit(JobKind kind, Work work);
  [[nodiscard]] bool busy(JobKind kind) const;
  [[nodiscard]] bool any_busy() const;

  // Runs the finish step of every job that ended since the last call, on the
  // calling thread, and frees its kind. Returns how many finished.
  std::size_t collect();

  // Called from a worker when its job has ended (the window wakes its event
  // loop with it so the result shows without waiting for input).
  void set_wake(std::function<void()> wake);

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool running = false;  // a worker is computing
    bool ended = false;    // its finish step waits for collect()
    Finish finish;
    platform::OwnedThread thread;
  };

  // Shared with the workers so a worker left running at exit still has them.
  struct Shared {
    std::array<Slot, static_cast<std::size_t>(JobKind::count)> slots;
    std::mutex wake_mutex;
    std::function<void()> wake;
  };

  Slot& slot(JobKind kind) const { return shared_->slots[static_cast<std::size_t>(kind)]; }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A control's label while its job runs: the label with a trailing "…".
[[nodiscard]] std::string busy_label(std::string_view label, bool busy);

}  // namespace kv::ui
