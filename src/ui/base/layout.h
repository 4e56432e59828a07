#pragma once
// Pure rules of the application shell: where the glass panels go, what the
// header's live readout says, and how soon the next frame is drawn.

#include <string>
#include <vector>

#include "ui/base/colors.h"

namespace kv::ui {

// One rounded rectangle of the page layout, in window points.
struct GlassPanel {
  float left = 0, top = 0, right = 0, bottom = 0, radius = 0;
  bool operator==(const GlassPanel&) const = default;
};

enum class Tab : unsigned char { clash = 0, sober = 1, mods = 2, studio = 3, system = 4 };
inline constexpr int kTabCount = 5;

// The Sober page's two sub-pages, chosen by the chips at its top.
enum class SoberSubpage : unsigned char { launcher, quality };

// Rounded to the nearest 1/32 point.
[[nodiscard]] float snap_32(float v);

// The header panel followed by the columns of `tab`, for a window rectangle.
[[nodiscard]] std::vector<GlassPanel> layout_panels(float left, float top, float right, float bottom, Tab tab,
                                                    SoberSubpage sober_subpage, float panel_radius);

// Header readout parts, e.g. "10 fps", "Sober Live", "-- ms", "1 ms".
[[nodiscard]] std::string header_fps_text(double fps, bool running);
[[nodiscard]] std::string header_ping_text(double ping_ms);
[[nodiscard]] std::string header_status_text(double fps, bool running, double ping_ms);
[[nodiscard]] Rgba8 header_status_colour(bool high_latency, bool running);

struct RepaintInputs {
  bool focused = true;
  bool video_running = false;
  bool gif_shown = false;
  bool engine_firing = false;
  bool page_animating = false;  // the System page's sandbox or a module job
};
// Milliseconds until the next frame: 33 while something moves, 85 otherwise,
// 1000 without focus.
[[nodiscard]] int repaint_interval_ms(const RepaintInputs& in);

}  // namespace kv::ui
