#pragma once

// A thread with one owner. It has a name the kernel shows (ps -L, top -H,
// a debugger), is told to stop through a flag and a wake-up, and is joined
// when its owner drops it: no thread of ours is ever left behind detached.
//
// The body is handed a ThreadStop: a loop that waits in poll or epoll adds
// its descriptor to the set; a loop that sleeps uses wait_for(); a loop that
// waits somewhere else (a condition variable, an eventfd of its own, a flag
// another object owns) gets a wake callable from its owner, which the stop
// request runs after setting the flag.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace kv::platform {

// The longest thread name the kernel keeps (without the terminating NUL);
// longer names are cut there.
inline constexpr std::size_t kThreadNameMax = 15;

// What a thread's body sees of its stop request.
class ThreadStop {
 public:
  ThreadStop() = default;
  ThreadStop(const ThreadStop&) = delete;
  ThreadStop& operator=(const ThreadStop&) = delete;

  [[nodiscard]] bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  // An eventfd that turns readable at the stop request and stays readable
  // from then on (nobody reads it), so every later wait ends at once too.
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // Sleeps up to `limit`, ending early at a stop request; true when one was
  // made (before or during the wait).
  bool wait_for(std::chrono::nanoseconds limit) const noexcept;

 private:
  friend class OwnedThread;
  std::atomic<bool> requested_{false};
  UniqueFd fd_;
};

class OwnedThread {
 public:
  using Body = std::move_only_function<void(const ThreadStop&)>;
  // Run by request_stop() on the requesting thread, after the flag and the
  // descriptor are set: the wake-up of a body that waits on something else.
  using Wake = std::move_only_function<void()>;

  OwnedThread() noexcept;
  OwnedThread(OwnedThread&& other) noexcept;
  // Stops and joins the thread held so far first.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // request_stop(), then join().
  ~OwnedThread();

  // Starts `body` on a new thread named `name` (kThreadNameMax bytes at
  // most). The name is set in the new thread before the body runs, so a
  // body that sets its own scheduling (priority, processor) does that first
  // thing and still runs under its name. The error is the system's reason,
  // e.g. "Resource temporarily unavailable", for the caller to put in its
  // own words.
  [[nodiscard]] static std::expected<OwnedThread, std::string> start(std::string_view name, Body body,
                                                                     Wake wake = {});
  // The same for a body that needs nothing of its stop request (one that
  // ends on its own, or that its owner's wake callable ends).
  template <class F>
    requires(std::invocable<F&> && !std::invocable<F&, const ThreadStop&>)
  [[nodiscard]] static std::expected<OwnedThread, std::string> start(std::string_view name, F body, Wake wake = {}) {
    return start(name, Body([f = std::move(body)](const ThreadStop&) mutable { f(); }), std::move(wake));
  }

  // Whether a thread was started and not joined yet (it may have returned).
  [[nodiscard]] bool running() const noexcept;
  // Whether the body has returned (joining then does not wait).
  [[nodiscard]] bool finished() const noexcept;
  [[nodiscard]] bool stop_requested() const noexcept;
  // Sets the flag, makes the descriptor readable and runs the wake callable,
  // once; does not wait.
  void request_stop() noexcept;
  // Waits for the body to return, without asking it to.
  void join() noexcept;
  // request_stop(), then join().
  void stop() noexcept;

  // While one is alive, start() fails as when the system has no thread to
  // give (for the tests of every owner's failure path).
  class RefuseForTest {
   public:
    RefuseForTest() noexcept;
    ~RefuseForTest();
    RefuseForTest(const RefuseForTest&) = delete;
    RefuseForTest& operator=(const RefuseForTest&) = delete;
  };

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The threads of one owner that come and go (the readers of each launch):
// those that have finished are joined at each add; dropping the set asks the
// rest to stop and joins them.
class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  void add(OwnedThread thread);
  // Threads whose body has not returned yet.
  [[nodiscard]] std::size_t unfinished() const;

 private:
  mutable std::mutex mutex_;
  std::vector<OwnedThread> threads_;
};

// Takes a thread whose owner is going away and cannot wait for it (a window
// that closes while a job still waits on an outside program): asks it to
// stop and joins it when the process exits, after main has returned. Those
// that have ended meanwhile are joined at the next hand-over.
void join_at_exit(OwnedThread thread) noexcept;

}  // namespace kv::platform
