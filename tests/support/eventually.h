#pragma once

// The one wait the tests use: poll a condition until it holds or a deadline
// passes. Tests never sleep a fixed time and hope; they wait for what they
// need to see and report what they saw when it did not come.

#include <chrono>
#include <thread>

namespace kv::test {

// Polls `condition` every `interval` until it returns true or `deadline` has
// passed; the condition is asked once more at the deadline, so a slow machine
// that got there at the last moment still passes.
template <typename Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10),
                              std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(interval);
  }
  return static_cast<bool>(condition());
}

}  // namespace kv::test
