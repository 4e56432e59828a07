#include "ui/widgets/glyph.h"

#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

namespace kv::ui {

namespace {

constexpr float kStroke = 1.6f;

struct Painter {
  ImDrawList* dl;
  ImVec2 min;
  float side;
  ImU32 col;

  // Maps a fraction of the box to a screen point: with min (100, 40) and side 20, at(0.5, 0.1)
  // gives (110, 42).
  ImVec2 at(float fx, float fy) const { return ImVec2(min.x + fx * side, min.y + fy * side); }

  void line(float x0, float y0, float x1, float y1) const { dl->AddLine(at(x0, y0), at(x1, y1), col, kStroke); }

  // The flag leaves the line open, so a closed outline has to repeat its first point at the end,
  // as case 1 does.
  void polyline(std::initializer_list<ImVec2> fractions) const {
    std::vector<ImVec2> pts;
    pts.reserve(fractions.size());
    for (const ImVec2& f : fractions) pts.push_back(at(f.x, f.y));
    dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), col, ImDrawFlags_None, kStroke);
  }

  // A segment count of 0 lets ImGui pick one from the radius, so small circles cost fewer
  // vertices.
  void circle(float fx, float fy, float r_frac) const { dl->AddCircle(at(fx, fy), r_frac * side, col, 0, kStroke); }
  void disc(float fx, float fy, float r_frac) const { dl->AddCircleFilled(at(fx, fy), r_frac * side, col); }
  void rect(float x0, float y0, float x1, float y1, float radius) const {
    dl->AddRect(at(x0, y0), at(x1, y1), col, radius, ImDrawFlags_None, kStroke);
  }
  void filled_rect(float x0, float y0, float x1, float y1, float radius) const {
    dl->AddRectFilled(at(x0, y0), at(x1, y1), col, radius);
  }
};

}  // namespace

void draw_glyph(ImDrawList* dl, Glyph glyph, ImVec2 min, float side, Rgba8 colour) {
  const Painter p{dl, min, side, to_imu32(colour)};
  switch (glyph) {
    case Glyph::bolt:
      p.polyline({{0.58f, 0.10f}, {0.22f, 0.54f}, {0.50f, 0.54f}, {0.42f, 0.90f}, {0.78f, 0.46f}, {0.50f, 0.46f},
                  {0.58f, 0.10f}});
      break;
    case Glyph::diamond:
      p.polyline({{0.5f, 0.12f}, {0.84f, 0.5f}, {0.5f, 0.88f}, {0.16f, 0.5f}, {0.5f, 0.12f}});
      p.circle(0.5f, 0.5f, 0.13f);
      break;
    case Glyph::target:
      p.circle(0.5f, 0.5f, 0.28f);
      p.line(0.5f, 0.1f, 0.5f, 0.3f);
      p.line(0.5f, 0.7f, 0.5f, 0.9f);
      p.line(0.1f, 0.5f, 0.3f, 0.5f);
      p.line(0.7f, 0.5f, 0.9f, 0.5f);
      break;
    case Glyph::picture:
      p.rect(0.14f, 0.18f, 0.86f, 0.82f, 3.0f);
      p.polyline({{0.2f, 0.72f}, {0.44f, 0.48f}, {0.6f, 0.62f}, {0.78f, 0.44f}});
      p.disc(0.32f, 0.34f, 0.06f);
      break;
    case Glyph::pulse:
      p.polyline({{0.1f, 0.54f}, {0.28f, 0.54f}, {0.4f, 0.22f}, {0.56f, 0.8f}, {0.7f, 0.46f}, {0.9f, 0.46f}});
      break;
    case Glyph::play:
      dl->AddTriangleFilled(p.at(0.3f, 0.2f), p.at(0.8f, 0.5f), p.at(0.3f, 0.8f), p.col);
      break;
    case Glyph::stop: {
      const float h = 0.26f;
      p.filled_rect(0.5f - h, 0.5f - h, 0.5f + h, 0.5f + h, 2.0f);
      break;
    }
    case Glyph::pause:
      p.filled_rect(0.26f, 0.2f, 0.42f, 0.8f, 1.0f);
      p.filled_rect(0.58f, 0.2f, 0.74f, 0.8f, 1.0f);
      break;
    case Glyph::upload:
      p.line(0.5f, 0.7f, 0.5f, 0.2f);
      p.line(0.32f, 0.38f, 0.5f, 0.2f);
      p.line(0.68f, 0.38f, 0.5f, 0.2f);
      p.polyline({{0.18f, 0.66f}, {0.18f, 0.82f}, {0.82f, 0.82f}, {0.82f, 0.66f}});
      break;
    case Glyph::reset: {
      std::vector<ImVec2> arc;
      for (int k = 0; k <= 16; ++k) {
        const float a = -0.3f + 0.1f * std::numbers::pi_v<float> * static_cast<float>(k);
        arc.push_back(ImVec2(min.x + side * (0.5f + 0.33f * std::cos(a)), min.y + side * (0.5f + 0.33f * std::sin(a))));
      }
      dl->AddPolyline(arc.data(), static_cast<int>(arc.size()), p.col, ImDrawFlags_None, kStroke);
      p.line(0.72f, 0.24f, 0.84f, 0.36f);
      p.line(0.84f, 0.36f, 0.68f, 0.42f);
      break;
    }
    case Glyph::copy:
      p.rect(0.34f, 0.16f, 0.84f, 0.66f, 2.0f);
      p.rect(0.16f, 0.34f, 0.66f, 0.84f, 2.0f);
      break;
    case Glyph::check:
      p.polyline({{0.2f, 0.54f}, {0.42f, 0.74f}, {0.82f, 0.28f}});
      break;
    case Glyph::warning:
      p.polyline({{0.5f, 0.14f}, {0.86f, 0.82f}, {0.14f, 0.82f}, {0.5f, 0.14f}});
      p.line(0.5f, 0.40f, 0.5f, 0.60f);
      p.disc(0.5f, 0.72f, 0.05f);
      break;
    case Glyph::minimise:
      p.line(0.22f, 0.52f, 0.78f, 0.52f);
      break;
    case Glyph::close:
      p.line(0.24f, 0.24f, 0.76f, 0.76f);
      p.line(0.76f, 0.24f, 0.24f, 0.76f);
      break;
    case Glyph::trash:
      p.line(0.2f, 0.28f, 0.8f, 0.28f);
      p.line(0.38f, 0.18f, 0.62f, 0.18f);
      p.polyline({{0.28f, 0.28f}, {0.32f, 0.84f}, {0.68f, 0.84f}, {0.72f, 0.28f}});
      break;
    case Glyph::shield:
      p.polyline({{0.5f, 0.12f}, {0.82f, 0.24f}, {0.78f, 0.58f}, {0.5f, 0.88f}, {0.22f, 0.58f}, {0.18f, 0.24f},
                  {0.5f, 0.12f}});
      break;
    case Glyph::folder:
      p.polyline({{0.14f, 0.26f}, {0.4f, 0.26f}, {0.48f, 0.36f}, {0.86f, 0.36f}, {0.86f, 0.78f}, {0.14f, 0.78f},
                  {0.14f, 0.26f}});
      break;
    case Glyph::chip:
      p.rect(0.26f, 0.26f, 0.74f, 0.74f, 2.0f);
      for (float x : {0.36f, 0.64f}) {
        p.line(x, 0.12f, x, 0.26f);
        p.line(x, 0.74f, x, 0.88f);
      }
      for (float y : {0.36f, 0.64f}) {
        p.line(0.12f, y, 0.26f, y);
        p.line(0.74f, y, 0.88f, y);
      }
      break;
    case Glyph::plus:
      p.line(0.5f, 0.22f, 0.5f, 0.78f);
      p.line(0.22f, 0.5f, 0.78f, 0.5f);
      break;
  }
}

}  // namespace kv::ui
