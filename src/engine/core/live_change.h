#pragma once

// What became of the live changes sent to a running kernel module. The
// module keeps running the last record it accepted, so after a refusal the
// settings on screen are not the ones it runs until a later change is
// accepted; the player must be told both, once each.

#include <expected>
#include <optional>
#include <string>

namespace kv::engine {

class LiveChangeRecord {
 public:
  // Takes the outcome of one change and returns the log line it calls for:
  // a refusal whose reason was not the last one seen, or the first
  // acceptance after refusals; none otherwise.
  [[nodiscard]] std::optional<std::string> note(const std::expected<void, std::string>& outcome);
  // Why the module runs other settings than the ones on screen; empty when
  // its last change was accepted.
  [[nodiscard]] const std::string& refused() const noexcept { return refused_; }
  void clear() noexcept { refused_.clear(); }

 private:
  std::string refused_;
};

}  // namespace kv::engine
