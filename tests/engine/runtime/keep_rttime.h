#pragma once

// Keeps the process's RLIMIT_RTTIME as it was before a test lowered it.

#include <sys/resource.h>

namespace kv::engine::testing {

class KeepRtTime {
 public:
  KeepRtTime() { (void)getrlimit(RLIMIT_RTTIME, &saved_); }
  ~KeepRtTime() { (void)setrlimit(RLIMIT_RTTIME, &saved_); }
  KeepRtTime(const KeepRtTime&) = delete;
  KeepRtTime& operator=(const KeepRtTime&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace kv::engine::testing
