#include "engine/core/live_change.h"

namespace kv::engine {

std::optional<std::string> LiveChangeRecord::note(const std::expected<void, std::string>& outcome) {
  if (outcome) {
    if (refused_.empty()) return std::nullopt;
    refused_.clear();
    return std::string("[kmod] Change accepted: the module runs the settings on screen again");
  }
  if (outcome.error() == refused_) return std::nullopt;
  refused_ = outcome.error();
  return "[warn] The kernel module refused the change and keeps its earlier settings: " + refused_;
}

}  // namespace kv::engine
