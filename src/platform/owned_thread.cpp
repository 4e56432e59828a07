#include "platform/owned_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace kv::platform {
namespace {
std::atomic<int> g_refusals{0};
}  // namespace

struct OwnedThread::State {
  ThreadStop stop;
  Wake wake;
  std::atomic<bool> stop_sent{false};
  std::atomic<bool> finished{false};
  char name[kThreadNameMax + 1] = {};
  std::thread thread;
};

bool ThreadStop::wait_for(std::chrono::nanoseconds limit) const noexcept {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  while (!requested()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      // No descriptor to wait on: sleep the rest in short steps instead.
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
    }
  }
  return requested();
}

std::expected<OwnedThread, std::string> OwnedThread::start(std::string_view name, Body body, Wake wake) {
  auto state = std::make_unique<State>();
  state->stop.fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop.fd_) return std::unexpected(error_text(errno));
  state->wake = std::move(wake);
  const std::size_t n = std::min(name.size(), kThreadNameMax);
  std::memcpy(state->name, name.data(), n);
  State* raw = state.get();
  try {
    if (g_refusals.load() > 0) throw std::system_error(EAGAIN, std::generic_category());
    state->thread = std::thread([raw, body = std::move(body)]() mutable {
      (void)::pthread_setname_np(::pthread_self(), raw->name);
      body(raw->stop);
      body = nullptr;  // what it holds goes before the thread counts as finished
      raw->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  OwnedThread owned;
  owned.state_ = std::move(state);
  return owned;
}

OwnedThread::OwnedThread() noexcept = default;
OwnedThread::OwnedThread(OwnedThread&& other) noexcept = default;

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { stop(); }

bool OwnedThread::running() const noexcept { return state_ && state_->thread.joinable(); }

bool OwnedThread::finished() const noexcept {
  return state_ && state_->finished.load(std::memory_order_acquire);
}

bool OwnedThread::stop_requested() const noexcept { return state_ && state_->stop.requested(); }

void OwnedThread::request_stop() noexcept {
  if (!state_ || state_->stop_sent.exchange(true)) return;
  state_->stop.requested_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  // Only a full counter can refuse the write, and that is readable already.
  (void)!::write(state_->stop.fd(), &one, sizeof one);
  if (state_->wake) state_->wake();
}

void OwnedThread::join() noexcept {
  // A body that drops its own handle cannot wait for itself: that is a fault
  // of the owner, and ends the program as std::thread does.
  if (running()) state_->thread.join();
}

void OwnedThread::stop() noexcept {
  request_stop();
  join();
}

ThreadSet::~ThreadSet() {
  const std::lock_guard lock(mutex_);
  for (OwnedThread& t : threads_) t.request_stop();
  threads_.clear();
}

void ThreadSet::add(OwnedThread thread) {
  std::vector<OwnedThread> ended;  // joined once the lock is released
  const std::lock_guard lock(mutex_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished()) {
      ended.push_back(std::move(*it));
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.push_back(std::move(thread));
}

std::size_t ThreadSet::unfinished() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(), [](const OwnedThread& t) { return !t.finished(); }));
}

void join_at_exit(OwnedThread thread) noexcept {
  thread.request_stop();
  if (!thread.running()) return;
  static ThreadSet joins;
  try {
    joins.add(std::move(thread));
  } catch (...) {
    // No room in the list: the thread, dropped on the way, was waited for here.
  }
}

OwnedThread::RefuseForTest::RefuseForTest() noexcept { ++g_refusals; }
OwnedThread::RefuseForTest::~RefuseForTest() { --g_refusals; }

}  // namespace kv::platform
