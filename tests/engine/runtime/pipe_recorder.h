#pragma once

// Test sink for the output worker: a pipe whose reader thread stamps every
// 48-byte dispatch record with the monotonic clock when it arrives.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/runtime/scheduling.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "support/eventually.h"

namespace kv::engine::testing {

struct Edge {
  std::uint64_t at_ns = 0;  // arrival on the monotonic clock
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool well_formed = false;  // zero time fields, all-zero SYN_REPORT half
};

class PipeRecorder {
 public:
  PipeRecorder() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    reader_ = std::thread([this] { read_loop(); });
  }
  ~PipeRecorder() {
    write_end_.reset();
    if (reader_.joinable()) reader_.join();
  }

  // The descriptor to hand to an OutputContext (ownership moves with it).
  platform::UniqueFd take_write_end() { return std::move(write_end_); }

  std::vector<Edge> edges() const {
    std::lock_guard lock(mutex_);
    return edges_;
  }
  // True once every writer has closed the pipe (the worker dropped its context).
  bool closed() const { return eof_.load(); }

  // After the worker ended: waits (up to 2 s) until the reader has seen the end,
  // so edges() holds everything that was written.
  std::vector<Edge> all_edges() const {
    (void)test::eventually([&] { return eof_.load(); }, std::chrono::seconds(2), std::chrono::milliseconds(5));
    return edges();
  }

 private:
  void read_loop() {
    // Stamps must not wait behind the machine's other work: where allowed, the
    // reader runs above the worker's real-time priority. It blocks in read(),
    // so it never takes a processor away for long.
    sched_param param{};
    param.sched_priority = 70;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
      // On the worker's processor, which it outranks: waking a thread on
      // another, idle virtual processor can wait for that processor's next
      // timer tick, and stamps then come milliseconds late.
      (void)pin_to_worker_cpu();
    }
    std::vector<unsigned char> pending;
    unsigned char buf[48 * 64];
    for (;;) {
      const ssize_t n = ::read(read_end_.get(), buf, sizeof(buf));
      const std::uint64_t at = platform::now_ns();
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
      std::lock_guard lock(mutex_);
      while (pending.size() >= 48) {
        Edge e;
        e.at_ns = at;
        std::memcpy(&e.type, &pending[16], 2);
        std::memcpy(&e.code, &pending[18], 2);
        std::memcpy(&e.value, &pending[20], 4);
        bool zero = true;
        for (int i = 0; i < 16; ++i) zero = zero && pending[i] == 0;
        for (int i = 24; i < 48; ++i) zero = zero && pending[i] == 0;
        e.well_formed = zero;
        edges_.push_back(e);
        pending.erase(pending.begin(), pending.begin() + 48);
      }
    }
    eof_ = true;
  }

  platform::UniqueFd read_end_;
  platform::UniqueFd write_end_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Edge> edges_;
  std::atomic<bool> eof_{false};
};

}  // namespace kv::engine::testing
