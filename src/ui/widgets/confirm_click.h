#pragma once
// Destructive buttons ask once, in place: the first activation (click or
// keyboard) arms the button, which then reads "Click again to confirm"; a
// second activation within three seconds runs the action, and an armed button
// left alone disarms itself. The rule is plain data and time so it can be
// driven without a window; the widget calls below keep one state per button.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/widgets/widgets.h"

namespace kv::ui {

inline constexpr std::string_view kConfirmLabel = "Click again to confirm";
inline constexpr std::uint64_t kConfirmWindowNs = 3'000'000'000ULL;

struct ConfirmState {
  bool armed = false;
  std::uint64_t armed_at_ns = 0;  // monotonic time of the first activation
};

// Whether the button shows the confirm label at `now_ns` (and drops an
// expired arming).
[[nodiscard]] bool confirm_armed(ConfirmState& state, std::uint64_t now_ns);
// One activation at `now_ns`: true when it confirms the action; otherwise it
// arms the button.
[[nodiscard]] bool confirm_activate(ConfirmState& state, std::uint64_t now_ns);

// A ghost button that runs its action only on a confirmed second activation.
// `key` identifies the button (and its state) in the current ID scope.
[[nodiscard]] bool ConfirmGhostButton(std::string_view key, std::string_view label, std::optional<Glyph> glyph,
                                      float width, float height, std::uint64_t now_ns);
// A round icon button that turns into a ghost button with the confirm label
// (width confirm_width(height)) while armed, keeping its right edge.
[[nodiscard]] bool ConfirmIconButton(std::string_view key, Glyph glyph, bool danger, float size, std::uint64_t now_ns);
// The stored state of the confirm button `key` in the current ID scope.
[[nodiscard]] ConfirmState confirm_state_of(std::string_view key);
// The width the confirm label needs in a ghost button of `height`.
[[nodiscard]] float confirm_width(float height);

}  // namespace kv::ui
