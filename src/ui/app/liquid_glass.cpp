#include "ui/app/liquid_glass.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

namespace kv::ui {

namespace {

// Builds one triangle from the vertex number, without a vertex buffer: numbers 0, 1 and 2 give
// (-1,-1), (3,-1) and (-1,3), which covers the whole clip square. Flipping uv.y makes uv * u_res
// count from the top left, as the panel rectangles do.
constexpr const char* kVertexShader = R"(#version 330 core
out vec2 uv;
void main() {
  vec2 pos = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  uv = pos * 0.5 + 0.5;
  uv.y = 1.0 - uv.y;
  gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// Distances are negative inside a shape. Panels are painted in array order, each darkening up to
// 24 pixels around itself before its glass goes on top. The blur weights sum to one (0.16 + 8 *
// 0.065 + 8 * 0.040), so blurring keeps the brightness. A picture fills the window and is cropped
// at the centre: one of 2:1 in a square window shows the middle half of its width. The colour is
// multiplied by the window mask, so the output has premultiplied alpha.
constexpr const char* kFragmentShader = R"(#version 330 core
in vec2 uv;
out vec4 frag;

uniform vec2 u_res;
uniform float u_outer_radius;
uniform float u_blur_px;
uniform float u_glass_opacity;
uniform float u_bg_dim;
uniform float u_bg_luma;
uniform vec3 u_glass_tint;
uniform float u_rim_boost;
uniform float u_time;
uniform int u_has_tex;
uniform vec2 u_tex_size;
uniform sampler2D u_bg_tex;
uniform int u_panel_count;
uniform vec4 u_panel_rects[6];
uniform float u_panel_radii[6];

const float PI = 3.14159265358979;

float sd_round_rect(vec2 q, vec2 b, float r) {
  vec2 e = abs(q) - b + vec2(r, r);
  return min(max(e.x, e.y), 0.0) + length(max(e, 0.0)) - r;
}

vec2 round_rect_normal(vec2 q, vec2 b, float r) {
  vec2 g = vec2(sd_round_rect(q + vec2(1.0, 0.0), b, r) - sd_round_rect(q - vec2(1.0, 0.0), b, r),
                sd_round_rect(q + vec2(0.0, 1.0), b, r) - sd_round_rect(q - vec2(0.0, 1.0), b, r));
  float l = length(g);
  return l > 0.0001 ? g / l : vec2(0.0, -1.0);
}

vec3 atmospheric(vec2 st) {
  float x = st.x;
  float y = st.y;
  vec3 sky_top = vec3(0.085, 0.135, 0.210);
  vec3 mist = vec3(0.210, 0.320, 0.415);
  vec3 horizon = vec3(0.355, 0.445, 0.505);
  vec3 deep_sea = vec3(0.070, 0.115, 0.175);
  float drift = u_time * 0.045;
  float w1 = sin(3.4 * x + drift) * cos(2.5 * y - 0.6 * drift);
  float w2 = 0.5 * sin((6.0 * x - 3.8 * y) + 0.4 * drift);
  float wave = 0.065 * w1 + 0.025 * w2;
  float bt = (y - 0.36 + wave) * 3.2;
  float band = exp(-(bt * bt));
  vec3 c = mix(sky_top, deep_sea, smoothstep(0.15, 0.92, y));
  c = mix(c, mist, smoothstep(0.05, 0.48, y + wave) * (1.0 - smoothstep(0.45, 0.88, y)));
  c = mix(c, horizon, 0.72 * band);
  float s = exp(-2.2 * length(vec2((x - 0.56) * 1.35, (y - 0.26) * 2.3)));
  c += vec3(0.24, 0.20, 0.16) * 0.62 * s;
  float rip = 0.5 * sin(11.0 * x + 18.0 * y - 1.1 * drift) + 0.5;
  c += vec3(0.06, 0.095, 0.125) * rip * smoothstep(0.42, 0.95, y) * 0.55;
  float v = smoothstep(0.45, 1.12, length(vec2((x - 0.5) * 1.18, (y - 0.44) * 1.12)));
  return c * (1.0 - 0.36 * v);
}

vec3 scene(vec2 st) {
  vec2 c = clamp(st, vec2(0.001), vec2(0.999));
  if (u_has_tex == 1 && u_tex_size.x > 1.0 && u_tex_size.y > 1.0) {
    float A = u_res.x / max(u_res.y, 1.0);
    float P = u_tex_size.x / u_tex_size.y;
    vec2 t = c;
    if (P > A) {
      t.x = (t.x - 0.5) * (A / P) + 0.5;
    } else {
      t.y = (t.y - 0.5) * (P / A) + 0.5;
    }
    return texture(u_bg_tex, clamp(t, vec2(0.001), vec2(0.999))).rgb;
  }
  return atmospheric(c);
}

vec3 frosted(vec2 st, float b) {
  if (b <= 0.5) return scene(st);
  vec2 s = vec2(b) / u_res;
  vec3 acc = 0.16 * scene(st);
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * PI / 4.0;
    acc += 0.065 * scene(st + vec2(cos(a), sin(a)) * s * 0.48);
  }
  for (int i = 0; i < 8; ++i) {
    float a = float(i) * PI / 4.0 + PI / 8.0;
    acc += 0.040 * scene(st + vec2(cos(a), sin(a)) * s);
  }
  return acc;
}

void main() {
  vec2 p = uv * u_res;
  float outer = min(u_outer_radius, 0.49 * min(u_res.x, u_res.y));
  float d_win = -10.0;
  if (outer > 0.5) d_win = sd_round_rect(p - u_res * 0.5, u_res * 0.5 - vec2(0.5, 0.5), outer);
  float mask = 1.0 - smoothstep(-0.75, 0.75, d_win);
  if (mask <= 0.001) {
    frag = vec4(0.0);
    return;
  }
  vec3 col = scene(uv) * (1.0 - u_bg_dim);
  float scrim = clamp(max(u_glass_opacity, 0.44 + 0.42 * u_bg_luma), 0.44, 0.90);
  float rim = clamp(u_rim_boost, 0.0, 2.0);
  int count = min(u_panel_count, 6);
  for (int i = 0; i < 6; ++i) {
    if (i >= count) break;
    vec4 rect = u_panel_rects[i];
    vec2 half_size = rect.zw * 0.5;
    float r = min(u_panel_radii[i], min(half_size.x, half_size.y));
    vec2 q = p - (rect.xy + half_size);
    float d = sd_round_rect(q, half_size, r);
    if (d > 0.0 && d < 24.0) col *= 1.0 - 0.28 * exp(-0.145 * d);
    if (d < 1.25) {
      float coverage = 1.0 - smoothstep(-0.75, 0.75, d);
      float band = smoothstep(-16.0, 0.0, d);
      vec2 n = round_rect_normal(q, half_size, r);
      vec2 uv_r = uv - n * band * 2.2 / u_res;
      vec3 glass = mix(frosted(uv_r, u_blur_px) * (1.0 - 0.65 * u_bg_dim), u_glass_tint, scrim);
      float y_rel = clamp((p.y - rect.y) / max(rect.w, 1.0), 0.0, 1.0);
      glass += vec3(0.038, 0.044, 0.056) * pow(1.0 - y_rel, 2.2) * rim;
      float line = 1.0 - smoothstep(0.0, 1.25, abs(d + 0.5));
      float strength = clamp(mix(0.07, 0.32, pow(1.0 - y_rel, 1.35)) * rim, 0.0, 0.65);
      glass = mix(glass, vec3(1.0), line * strength);
      col = mix(col, glass, coverage);
    }
  }
  if (outer > 0.5) {
    float line = 1.0 - smoothstep(0.0, 1.35, abs(d_win + 0.6));
    float fade = clamp(mix(0.10, 0.24, 1.0 - uv.y) * rim, 0.0, 0.55);
    col = mix(col, vec3(1.0), line * fade);
  }
  frag = vec4(col * mask, mask);
}
)";

// The order must match the Uniform enum: create() stores each location under the index of its name
// here, and draw_glass() looks it up by enum value.
constexpr const char* kUniformNames[] = {"u_res",         "u_outer_radius", "u_blur_px",     "u_glass_opacity",
                                         "u_bg_dim",      "u_bg_luma",      "u_glass_tint",  "u_rim_boost",
                                         "u_time",        "u_has_tex",      "u_tex_size",    "u_bg_tex",
                                         "u_panel_count", "u_panel_rects",  "u_panel_radii"};

// A shader's or a program's info log without its trailing NULs and newlines.
template <typename GetParameter, typename GetLog>
std::string info_log(GLuint object, GetParameter get_parameter, GetLog get_log) {
  GLint len = 0;
  get_parameter(object, GL_INFO_LOG_LENGTH, &len);
  std::string log(static_cast<std::size_t>(std::max(len, 1)), '\0');
  get_log(object, len, nullptr, log.data());
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

std::string shader_log(GLuint shader) { return info_log(shader, glGetShaderiv, glGetShaderInfoLog); }

std::string program_log(GLuint program) { return info_log(program, glGetProgramiv, glGetProgramInfoLog); }

// On success the caller owns the shader and must delete it. On failure the log is read first,
// because deleting the shader discards it.
std::expected<GLuint, std::string> compile(GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::string log = shader_log(shader);
    glDeleteShader(shader);
    return std::unexpected(log);
  }
  return shader;
}

// Codes without a name here are printed in decimal, so 0x0506 reads "GL error 1286".
std::string gl_error_text(GLenum e) {
  switch (e) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    default: return "GL error " + std::to_string(e);
  }
}

}  // namespace

// Each failing step deletes what the earlier steps made, so an error leaves no GL object behind.
std::expected<std::shared_ptr<LiquidGlassGl>, std::string> LiquidGlassGl::create() {
  auto vs = compile(GL_VERTEX_SHADER, kVertexShader);
  if (!vs) return std::unexpected("vertex shader compile error: " + vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, kFragmentShader);
  if (!fs) {
    glDeleteShader(*vs);
    return std::unexpected("fragment shader compile error: " + fs.error());
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  // Attached shaders are only marked for deletion here; GL frees them together with the program,
  // so the program stays usable.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    std::string log = program_log(program);
    glDeleteProgram(program);
    return std::unexpected("shader link error: " + log);
  }

  auto self = std::shared_ptr<LiquidGlassGl>(new LiquidGlassGl());
  self->program_ = program;
  // Errors left by earlier calls are drained, so that the next check reports on glGenVertexArrays
  // alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  // The core profile refuses to draw without a bound vertex array, even though this one holds no
  // attributes.
  glGenVertexArrays(1, &self->vao_);
  if (GLenum e = glGetError(); e != GL_NO_ERROR || self->vao_ == 0) {
    glDeleteProgram(program);
    return std::unexpected("create_vertex_array failed: " + gl_error_text(e));
  }
  glGenTextures(1, &self->texture_);
  if (GLenum e = glGetError(); e != GL_NO_ERROR || self->texture_ == 0) {
    glDeleteVertexArrays(1, &self->vao_);
    glDeleteProgram(program);
    return std::unexpected("create_texture failed: " + gl_error_text(e));
  }
  // The caller's texture binding is put back after the setup.
  GLint prev_tex = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev_tex);
  glBindTexture(GL_TEXTURE_2D, self->texture_);
  // The default minifying filter expects mipmaps. Only level 0 is ever uploaded, so without a
  // plain filter the texture would be incomplete and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(prev_tex));

  for (int i = 0; i < kUniformCount; ++i) {
    const GLint loc = glGetUniformLocation(program, kUniformNames[i]);
    // A uniform the linker dropped has location -1; its slot stays empty and draw_glass() skips
    // it.
    if (loc >= 0) self->loc_[i] = loc;
  }
  return self;
}

// Converts edges to position and size: a panel from (20, 90) to (402, 700) becomes 20, 90, 382,
// 610. Panels after the sixth are left out, since the shader's arrays hold six.
PanelUniforms panel_uniforms(const std::vector<GlassPanel>& panels) {
  PanelUniforms u;
  u.count = static_cast<int>(std::min<std::size_t>(panels.size(), 6));
  u.radii.fill(20.0f);
  for (int i = 0; i < u.count; ++i) {
    const GlassPanel& p = panels[static_cast<std::size_t>(i)];
    u.rects[i * 4 + 0] = p.left;
    u.rects[i * 4 + 1] = p.top;
    u.rects[i * 4 + 2] = p.right - p.left;
    u.rects[i * 4 + 3] = p.bottom - p.top;
    u.radii[static_cast<std::size_t>(i)] = p.radius;
  }
  return u;
}

void LiquidGlassGl::paint(const PaintParams& pp) {
  std::lock_guard lock(mutex_);
  // has_upload_ lets the first frame through even if its generation equals the initial 0. Later
  // frames are uploaded only when their generation differs.
  if (pp.frame && pp.frame->pixels && (!has_upload_ || pp.frame->generation != uploaded_generation_) &&
      pp.frame->width != 0 && pp.frame->height != 0) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Rows are read without padding, whatever alignment was set before.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const auto w = static_cast<GLsizei>(pp.frame->width), h = static_cast<GLsizei>(pp.frame->height);
    // A frame of the same size overwrites the existing storage; any other size allocates it anew.
    if (pp.frame->width == tex_w_ && pp.frame->height == tex_h_) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pp.frame->pixels->data());
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pp.frame->pixels->data());
      tex_w_ = pp.frame->width;
      tex_h_ = pp.frame->height;
    }
    uploaded_generation_ = pp.frame->generation;
    has_upload_ = true;
  }
  const bool blend = glIsEnabled(GL_BLEND);
  const bool scissor = glIsEnabled(GL_SCISSOR_TEST);
  // The shader's output must replace the pixels, alpha included, and a leftover scissor rectangle
  // would clip both the drawing and the copy.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);

  GLint vp[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, vp);
  // Draw and read bindings are saved separately because the copy below changes both.
  GLint target = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  // The frosted glass costs the whole frame in software rendering (and a
  // good share of an integrated GPU): a background that has not changed is
  // copied from the last painting.
  const bool cacheable = pp.cache_key != 0 && vp[0] == 0 && vp[1] == 0 && ensure_cache(vp[2], vp[3]);
  // Key 0 opts out of caching. The viewport must start at the origin because the copy runs from
  // (0, 0) to (0, 0).
  if (!cacheable) {
    draw_glass(pp);
  } else {
    // A resize clears cache_valid_, but uploading a new frame does not, so the caller's key has to
    // change whenever the picture does.
    if (!cache_valid_ || cache_key_ != pp.cache_key) {
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, cache_fbo_);
      draw_glass(pp);
      cache_key_ = pp.cache_key;
      cache_valid_ = true;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, cache_fbo_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(target));
    // Both rectangles have the same size, so this copies pixel for pixel.
    glBlitFramebuffer(0, 0, vp[2], vp[3], 0, 0, vp[2], vp[3], GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
  }

  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (blend) glEnable(GL_BLEND);
}

// Returns at once while the size is unchanged. A resize reuses the same framebuffer and texture
// names with new storage. A refusal is remembered in cache_failed_ and not tried again.
bool LiquidGlassGl::ensure_cache(int w, int h) {
  if (cache_failed_ || w <= 0 || h <= 0) return false;
  if (cache_fbo_ && w == cache_w_ && h == cache_h_) return true;
  if (!cache_fbo_) glGenFramebuffers(1, &cache_fbo_);
  if (!cache_tex_) glGenTextures(1, &cache_tex_);
  // This runs in the middle of paint(), which still needs its own target bound afterwards.
  GLint bound_tex = 0, draw = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound_tex);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glBindTexture(GL_TEXTURE_2D, cache_tex_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, cache_fbo_);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, cache_tex_, 0);
  const bool complete = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw));
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound_tex));
  cache_w_ = w;
  cache_h_ = h;
  // The new storage has no defined content, so the next paint has to fill it before copying.
  cache_valid_ = false;
  // Without a usable framebuffer every frame paints directly, as it can.
  if (!complete) cache_failed_ = true;
  return complete;
}

// Draws into the current draw framebuffer, which is how paint() aims it at the window or the
// cache. It leaves the program, vertex array and texture bindings at zero rather than restoring
// them.
void LiquidGlassGl::draw_glass(const PaintParams& pp) {
  glUseProgram(program_);
  glBindVertexArray(vao_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);

  auto set1f = [&](Uniform u, float v) { if (loc_[u]) glUniform1f(*loc_[u], v); };
  if (loc_[u_res]) glUniform2f(*loc_[u_res], pp.width, pp.height);
  set1f(u_outer_radius, pp.outer_radius);
  set1f(u_blur_px, pp.blur);
  set1f(u_glass_opacity, pp.opacity);
  set1f(u_bg_dim, pp.dim);
  set1f(u_bg_luma, pp.luma);
  set1f(u_rim_boost, pp.rim_boost);
  set1f(u_time, pp.time);
  if (loc_[u_glass_tint]) glUniform3f(*loc_[u_glass_tint], pp.tint[0] / 255.0f, pp.tint[1] / 255.0f, pp.tint[2] / 255.0f);
  // The uploaded texture is kept when has_picture is false, so the shader switches to the
  // procedural scene without freeing anything.
  const bool has_tex = tex_w_ != 0 && tex_h_ != 0 && pp.has_picture;
  if (loc_[u_has_tex]) glUniform1i(*loc_[u_has_tex], has_tex ? 1 : 0);
  if (loc_[u_tex_size]) glUniform2f(*loc_[u_tex_size], static_cast<float>(tex_w_), static_cast<float>(tex_h_));
  // A sampler takes the texture unit's index, 0 for GL_TEXTURE0, not the texture's name.
  if (loc_[u_bg_tex]) glUniform1i(*loc_[u_bg_tex], 0);
  const PanelUniforms pu = panel_uniforms(pp.panels);
  if (loc_[u_panel_count]) glUniform1i(*loc_[u_panel_count], pu.count);
  // The count is in vec4 elements: six of them read all 24 floats.
  if (loc_[u_panel_rects]) glUniform4fv(*loc_[u_panel_rects], 6, pu.rects.data());
  if (loc_[u_panel_radii]) glUniform1fv(*loc_[u_panel_radii], 6, pu.radii.data());

  glDrawArrays(GL_TRIANGLES, 0, 3);

  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(0);
  glUseProgram(0);
}

void LiquidGlassGl::destroy() {
  std::lock_guard lock(mutex_);
  if (program_) glDeleteProgram(program_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (texture_) glDeleteTextures(1, &texture_);
  if (cache_fbo_) glDeleteFramebuffers(1, &cache_fbo_);
  if (cache_tex_) glDeleteTextures(1, &cache_tex_);
  // Zeroed names make a second call do nothing.
  program_ = vao_ = texture_ = cache_fbo_ = cache_tex_ = 0;
  cache_valid_ = false;
}

// Uses only the sizes, radii, tint and panels; blur, opacity, dimming and the picture frame have
// no effect here. The window is filled opaque first, then each panel gets its tint at alpha 200 of
// 255 and a thin white outline.
void fallback_paint(ImDrawList* dl, const PaintParams& pp) {
  const float outer = std::clamp(std::round(pp.outer_radius), 0.0f, 255.0f);
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(pp.width, pp.height), IM_COL32(0x0C, 0x12, 0x1C, 255), outer);
  for (const GlassPanel& p : pp.panels) {
    const float r = std::clamp(std::round(p.radius), 0.0f, 255.0f);
    dl->AddRectFilled(ImVec2(p.left, p.top), ImVec2(p.right, p.bottom),
                      IM_COL32(pp.tint[0], pp.tint[1], pp.tint[2], 200), r);
    dl->AddRect(ImVec2(p.left, p.top), ImVec2(p.right, p.bottom), IM_COL32(255, 255, 255, 45), r, ImDrawFlags_None,
                1.0f);
  }
}

// ImGui calls this while rendering the draw data, so the GL context is current. A missing job or
// renderer draws nothing.
void paint_callback(const ImDrawList*, const ImDrawCmd* cmd) {
  auto* job = static_cast<PaintJob*>(cmd->UserCallbackData);
  if (job && job->renderer) job->renderer->paint(job->params);
}

}  // namespace kv::ui
