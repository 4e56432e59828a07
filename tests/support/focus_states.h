#pragma once

// What a FocusWatch reported, in order, for the tests that wait on it: the
// callback runs on the watch's thread, the test reads from its own.

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/focus_watch.h"
#include "support/eventually.h"

namespace kv::test {

class FocusStates {
 public:
  engine::FocusWatch::Callback callback() {
    return [this](const engine::FocusState& s) {
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
    };
  }
  [[nodiscard]] std::vector<engine::FocusState> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] std::optional<engine::FocusState> last() const {
    std::lock_guard lock(mutex_);
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }
  // Whether the last report comes to say `status` within `deadline`.
  [[nodiscard]] bool wait_for(engine::FocusStatus status,
                              std::chrono::milliseconds deadline = std::chrono::seconds(15)) const {
    return eventually(
        [&] {
          const auto l = last();
          return l && l->status == status;
        },
        deadline);
  }
  // The same, with the focused window too.
  [[nodiscard]] bool wait_for(engine::FocusStatus status, const std::string& window,
                              std::chrono::milliseconds deadline = std::chrono::seconds(15)) const {
    return eventually(
        [&] {
          const auto l = last();
          return l && l->status == status && l->window == window;
        },
        deadline);
  }
  // "[status source window] " for each report, for a failure message.
  [[nodiscard]] std::string describe() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const engine::FocusState& s : seen_) {
      out += fmt::format("[{} {} {}] ", static_cast<int>(s.status), s.source, s.window);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<engine::FocusState> seen_;
};

}  // namespace kv::test
