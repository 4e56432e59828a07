#include "ui/base/background_jobs.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace kv::ui {

namespace {
// How long closing the window waits for a job before leaving it behind.
constexpr auto kExitWait = std::chrono::seconds(2);
}  // namespace

BackgroundJobs::~BackgroundJobs() {
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  for (Slot& s : shared_->slots) {
    std::unique_lock lock(s.mutex);
    s.ended_cv.wait_until(lock, until, [&] { return !s.running; });
    if (!s.thread.joinable()) continue;
    if (s.running) {
      // The worker holds `shared_` itself; its result is dropped.
      s.thread.detach();
    } else {
      std::thread t = std::move(s.thread);
      lock.unlock();
      t.join();
    }
  }
  std::lock_guard lock(shared_->wake_mutex);
  shared_->wake = nullptr;
}

bool BackgroundJobs::submit(JobKind kind, Work work) {
  Slot& s = slot(kind);
  std::lock_guard lock(s.mutex);
  if (s.running || s.ended) return false;
  if (s.thread.joinable()) s.thread.join();  // the previous worker has returned
  s.running = true;
  try {
    s.thread = std::thread([shared = shared_, &s, work = std::move(work)] {
      Finish finish;
      try {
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
  } catch (const std::system_error&) {
    s.running = false;
    return false;
  }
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
    std::thread done;
    {
      std::lock_guard lock(s.mutex);
      if (!s.ended) continue;
      s.ended = false;
      ready.push_back(std::move(s.finish));
      s.finish = nullptr;
      done = std::move(s.thread);
    }
    if (done.joinable()) done.join();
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
