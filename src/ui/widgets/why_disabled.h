#pragma once
// A control that cannot work right now is drawn disabled, and hovering it
// says why. Wrap the control in a DisabledWhy scope:
//   { DisabledWhy why(reason); if (GhostButton(...).clicked) ...; }
// where `reason` is none while the control works.

#include <optional>
#include <string>
#include <string_view>

namespace kv::ui {

class DisabledWhy {
 public:
  explicit DisabledWhy(std::optional<std::string> reason);
  ~DisabledWhy();
  DisabledWhy(const DisabledWhy&) = delete;
  DisabledWhy& operator=(const DisabledWhy&) = delete;

 private:
  std::optional<std::string> reason_;
};

}  // namespace kv::ui
