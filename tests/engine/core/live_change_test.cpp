#include "engine/core/live_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::engine {
namespace {

// Every edit and every telemetry change is sent again while a clash stands:
// one line for each new reason, one when a change goes through again.
TEST(LiveChangeRecord, EachRefusalReasonIsLoggedOnceAndTheAcceptanceAfterIt) {
  struct Step {
    std::expected<void, std::string> outcome;
    std::optional<std::string> line;
    std::string refused;
  };
  const std::string clash = "The emergency-stop key is the trigger key";
  const std::string same = "The secondary output key is the primary one";
  const std::string warn = "[warn] The kernel module refused the change and keeps its earlier settings: ";
  const std::string accepted = "[kmod] Change accepted: the module runs the settings on screen again";
  const std::vector<Step> steps = {
      {{}, std::nullopt, ""},
      {std::unexpected(clash), warn + clash, clash},
      {std::unexpected(clash), std::nullopt, clash},
      {std::unexpected(same), warn + same, same},
      {{}, accepted, ""},
      {{}, std::nullopt, ""},
      {std::unexpected(clash), warn + clash, clash},
  };
  LiveChangeRecord record;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(record.note(steps[i].outcome), steps[i].line) << "step " << i;
    EXPECT_EQ(record.refused(), steps[i].refused) << "step " << i;
  }
}

}  // namespace
}  // namespace kv::engine
