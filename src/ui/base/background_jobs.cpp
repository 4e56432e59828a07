#include "ui/base/background_jobs.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace kv::ui {

namespace {
// How long closing the window waits for a job before leaving it behind.
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr const char* kJobThreadName = "kv-ui-job";
}  // namespace

BackgroundJobs::~BackgroundJobs() {
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  for (Slot& s : shared_->slots) {
    platform::OwnedThread t;
    {
      std::unique_lock lock(s.mutex);
      s.ended_cv.wait_until(lock, until, [&] { return !s.running; });
      t = std::move(s.thread);
      if (!s.running) {
        lock.unlock();
        t.join();
        continue;
      }
    }
    // The worker holds `shared_` itself; its result is dropped.
    platform::join_at_exit(std::move(t));
  }
  std::lock_guard lock(shared_->wake_mutex);
  shared_->wake = nullptr;
}

bool BackgroundJobs::submit(JobKind kind, Work work) {
  Slot& s = slot(kind);
  std::lock_guard lock(s.mutex);
  if (s.running || s.ended) return false;
  s.thread.join();  // the previous worker has returned
  auto thread = platform::OwnedThread::start(
      kJobThreadName, [shared = shared_, &s, work = std::move(work)](const platform::ThreadStop& stop) {
        Finish finish;
        try {
          // A stop (the window closed while the job ran) ends the outside
          // program the job waits for.
          const platform::ScopedCancel cancel(stop.fd());
          finish = work();
        } catch (...) {
          // Nothing is thrown across threads: a failed job finishes empty.
          finish = nullptr;
        }
        {
          std::lock_guard lk(s.mutex);
          s.finish = std::move(finish);
          s.running = false;
          s.ended = true;
        }
        s.ended_cv.notify_all();
        std::lock_guard wl(shared->wake_mutex);
        if (shared->wake) shared->wake();
      });
  if (!thread) return false;
  s.thread = std::move(*thread);
  s.running = true;
  return true;
}

bool BackgroundJobs::busy(JobKind kind) const {
  Slot& s = slot(kind);
  std::lock_guard lock(s.mutex);
  return s.running || s.ended;
}

bool BackgroundJobs::any_busy() const {
  for (std::size_t i = 0; i < shared_->slots.size(); ++i)
    if (busy(static_cast<JobKind>(i))) return true;
  return false;
}

std::size_t BackgroundJobs::collect() {
  std::vector<Finish> ready;
  for (Slot& s : shared_->slots) {
    platform::OwnedThread done;
    {
      std::lock_guard lock(s.mutex);
      if (!s.ended) continue;
      s.ended = false;
      ready.push_back(std::move(s.finish));
      s.finish = nullptr;
      done = std::move(s.thread);
    }
    done.join();
  }
  for (Finish& f : ready)
    if (f) f();
  return ready.size();
}

std::string busy_label(std::string_view label, bool busy) {
  std::string text(label);
  if (busy) text += " \u2026";
  return text;
}

void BackgroundJobs::set_wake(std::function<void()> wake) {
  std::lock_guard lock(shared_->wake_mutex);
  shared_->wake = std::move(wake);
}

}  // namespace kv::ui
