#pragma once
// The background: one full-screen OpenGL pass painting the scene (procedural
// sky and sea, or the user's picture), the rounded window and the frosted
// glass panels; and the plain fallback painting without OpenGL.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/base/layout.h"
#include "ui/media/media.h"

namespace kv::ui {

struct PaintParams {
  std::vector<GlassPanel> panels;
  std::optional<BackgroundFrame> frame;
  float outer_radius = 0;
  float blur = 0, opacity = 0, dim = 0, rim_boost = 0;
  float luma = 0.14f;
  std::array<std::uint8_t, 3> tint{14, 18, 26};
  float time = 0;
  bool has_picture = false;
  float width = 0, height = 0;
  // Equal non-zero keys paint the same background: the renderer then copies
  // its last painting instead of running the frosted-glass shader again.
  std::uint64_t cache_key = 0;
};

class LiquidGlassGl {
 public:
  // Compiles and links the shaders and creates the vertex array and texture.
  // Needs a current OpenGL 3.3 core context.
  [[nodiscard]] static std::expected<std::shared_ptr<LiquidGlassGl>, std::string> create();

  void paint(const PaintParams& params);
  // Deletes the GL objects; needs the context that created them.
  void destroy();

  [[nodiscard]] std::uint64_t uploaded_generation() const { return uploaded_generation_; }

 private:
  enum Uniform {
    u_res, u_outer_radius, u_blur_px, u_glass_opacity, u_bg_dim, u_bg_luma, u_glass_tint, u_rim_boost, u_time,
    u_has_tex, u_tex_size, u_bg_tex, u_panel_count, u_panel_rects, u_panel_radii, kUniformCount
  };
  std::mutex mutex_;
  unsigned program_ = 0, vao_ = 0, texture_ = 0;
  std::array<std::optional<int>, kUniformCount> loc_{};
  std::uint32_t tex_w_ = 0, tex_h_ = 0;
  std::uint64_t uploaded_generation_ = 0;
  bool has_upload_ = false;
  // The last painting, kept in a framebuffer of the window's size.
  unsigned cache_fbo_ = 0, cache_tex_ = 0;
  int cache_w_ = 0, cache_h_ = 0;
  std::uint64_t cache_key_ = 0;
  bool cache_valid_ = false;
  bool cache_failed_ = false;

  // Makes the cache framebuffer `w` × `h`; false when the driver refuses it.
  bool ensure_cache(int w, int h);
  void draw_glass(const PaintParams& pp);
};

// The six panel rectangles and radii as the shader receives them.
struct PanelUniforms {
  int count = 0;
  std::array<float, 24> rects{};  // left, top, width, height
  std::array<float, 6> radii{};
};
[[nodiscard]] PanelUniforms panel_uniforms(const std::vector<GlassPanel>& panels);

// Plain translucent panels on `dl` when there is no renderer.
void fallback_paint(ImDrawList* dl, const PaintParams& params);

// The draw-list callback that runs the renderer; UserCallbackData points to
// a PaintJob that lives until the frame has been rendered.
struct PaintJob {
  std::shared_ptr<LiquidGlassGl> renderer;
  PaintParams params;
};
void paint_callback(const ImDrawList* dl, const ImDrawCmd* cmd);

}  // namespace kv::ui
