#include "ui/app/fonts.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kv::ui {

namespace {

// Every text size the pages ask for, per family.
constexpr float kSansSizes[] = {11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 15.0f, 16.0f, 16.5f, 22.0f, 34.0f};
constexpr float kMonoSizes[] = {11.5f, 12.0f, 12.5f, 13.5f, 22.0f, 52.0f};

struct SizedFont {
  float size;
  ImFont* font;
};
std::vector<SizedFont> g_sans;
std::vector<SizedFont> g_mono;

// Latin-1 plus general punctuation: the texts use "·", "µ" and "—".
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2010, 0x205E, 0};

ImFont* add_face(ImFontAtlas& atlas, const std::optional<std::string>& data, float size, const char* name) {
  ImFontConfig cfg;
  cfg.SizePixels = size;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  if (!data) return atlas.AddFontDefault(&cfg);
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, size);
  // The atlas frees the bytes it owns, so each size gets its own copy.
  void* copy = IM_ALLOC(data->size());
  std::memcpy(copy, data->data(), data->size());
  cfg.FontDataOwnedByAtlas = true;
  return atlas.AddFontFromMemoryTTF(copy, static_cast<int>(data->size()), size, &cfg, kGlyphRanges);
}

ImFont* nearest(const std::vector<SizedFont>& fonts, float size) {
  ImFont* best = nullptr;
  float best_d = 1e9f;
  for (const auto& f : fonts) {
    const float d = std::fabs(f.size - size);
    if (d < best_d) {
      best_d = d;
      best = f.font;
    }
  }
  return best;
}

}  // namespace

bool font_candidate_acceptable(std::string_view path) {
  if (path.size() < 4) return false;
  const std::string lower = platform::ascii_lower(path);
  if (lower.find("inter") != std::string::npos) return false;
  return lower.ends_with(".ttf") || lower.ends_with(".otf");
}

std::optional<std::string> find_font_data(std::span<const std::string_view> families) {
  for (std::string_view family : families) {
    platform::RunOptions opts;
    opts.capture_stdout = true;
    opts.timeout = std::chrono::milliseconds(5000);
    auto run = platform::run_process({"fc-match", "--format=%{file}", std::string(family)}, opts);
    if (!run || !run->status.success()) continue;
    const std::string decoded = platform::utf8_lossy(run->out);
    const std::string path(platform::trim(decoded));
    if (!font_candidate_acceptable(path)) continue;
    if (auto bytes = platform::read_file(path)) return std::move(*bytes);
  }
  return std::nullopt;
}

void register_fonts(ImFontAtlas& atlas, const std::optional<std::string>& sans, const std::optional<std::string>& mono) {
  g_sans.clear();
  g_mono.clear();
  for (float s : kSansSizes) g_sans.push_back({s, add_face(atlas, sans, s, "kv_sans")});
  for (float s : kMonoSizes) g_mono.push_back({s, add_face(atlas, mono, s, "kv_mono")});
}

ImFont* ui_font(float size, bool mono) {
  ImFont* f = nearest(mono ? g_mono : g_sans, size);
  return f ? f : ImGui::GetFont();
}

}  // namespace kv::ui
