#include "ui/app/app.h"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <cstdio>
#include <filesystem>

#include "ui/app/fonts.h"
#include "ui/widgets/glass_style.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

namespace {

std::shared_ptr<engine::EngineController> make_engine(const config::AppConfig& config, bool live) {
  if (!live) return nullptr;
  return std::make_shared<engine::EngineController>(config);
}

}  // namespace

App::App(config::AppConfig cfg, const AppOptions& options)
    : config(std::move(cfg)),
      frameless(options.frameless),
      sober_paths(sober::SoberPaths::detect()),
      engine(make_engine(config, options.live_sources)),
      status(sober_paths, options.live_sources),
      clash_page(
          {.engine = engine, .snapshot = engine_snapshot, .telemetry = telemetry, .kmod = status.diagnostics().kmod}),
      sober_page({.paths = sober_paths,
                  .status = status.sober_status(),
                  .telemetry = telemetry,
                  .machine = machine,
                  .engine = engine}),
      mods_page(sober_paths),
      studio_page({.media = media, .frame = frame_held, .status = media_status}),
      system_page({.status = status,
                   .machine = machine,
                   .frame_events = frame_events,
                   .engine = engine,
                   .snapshot = &engine_snapshot}) {
  // Fonts: registered before the backend builds the atlas texture.
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  std::optional<std::string> sans, mono;
  std::vector<FallbackFace> fallbacks;
  if (options.find_fonts) {
    // All of fontconfig's answers together get a few seconds: the window
    // opens with the toolkit's font rather than wait longer.
    const FontDeadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    sans = find_font_data(kSansFamilies, deadline);
    mono = find_font_data(kMonoFamilies, deadline);
    fallbacks = find_fallback_faces(kFallbackScripts, deadline);
  }
  register_fonts(*io.Fonts, sans, mono, fallbacks);
  // The glyphs of the fallback faces fill much of the atlas: its height is
  // what they need, not the next power of two.
  io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  io.Fonts->Build();
  io.IniFilename = nullptr;

  apply_glass_style(config.accent_hex);

  if (options.have_gl) {
    auto created = LiquidGlassGl::create();
    if (created) {
      renderer = std::move(*created);
    } else {
      std::fprintf(stderr, "[korvanteth][gl] LiquidGlassGl fallback: %s\n", created.error().c_str());
    }
  }

  std::error_code ec;
  if (config.bg_kind != config::BgKind::atmospheric && !config.bg_path.empty() &&
      std::filesystem::exists(config.bg_path, ec)) {
    (void)load_media(media, config.bg_path, config.video_paused, config.video_speed);
  } else {
    clear_media(media);
    media.luma = 0.14f;
  }
  frame_held = next_frame(media);

  if (options.live_sources) {
    telemetry_thread = std::make_unique<sober::SoberTelemetry>(sober::telemetry_options(sober_paths));
    (void)telemetry_thread->start();  // without it the header simply shows no live data

    // Sober's status and the diagnostics wait on outside programs: they
    // arrive a few frames after the window opens.
    status.request(jobs);
    mods_page.refresh_list();
    engine_snapshot = engine->snapshot();
  }
}

App::~App() {
  if (telemetry_thread) telemetry_thread->stop();
  clear_media(media);
}

Rgba8 App::accent() const {
  return from_rgb(config::parse_hex_rgb(config.accent_hex));
}

PageContext App::page_context() {
  return PageContext{config, jobs, accent(), saver};
}

Page& App::page(Tab which) {
  switch (which) {
    case Tab::sober:
      return sober_page;
    case Tab::mods:
      return mods_page;
    case Tab::studio:
      return studio_page;
    case Tab::system:
      return system_page;
    case Tab::clash:
      break;
  }
  return clash_page;
}

void App::on_tab_clicked(Tab clicked) {
  switch (clicked) {
    case Tab::mods:
      mods_page.refresh_list();
      break;
    case Tab::system:
      status.request(jobs);
      break;
    case Tab::clash:
    case Tab::sober:
    case Tab::studio:
      break;
  }
}

void App::on_exit() {
  if (engine) engine->stop();
  if (renderer) renderer->destroy();
}

void App::handle_focus(bool focused) {
  if (focused == previous_focus) return;
  previous_focus = focused;
  if (media.video_running()) set_video_controls(media, focused ? config.video_paused : true, config.video_speed);
}

void App::handle_drop(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  studio_page.import_dropped(page_context(), dropped.front());
}

void App::advance_drift(std::chrono::steady_clock::time_point now, bool focused) {
  if (focused && drift_mark_ && now > *drift_mark_) drift_elapsed += now - *drift_mark_;
  drift_mark_ = focused ? std::optional(now) : std::nullopt;
}

void App::frame(const FrameInput& input, WindowActions* window) {
  jobs.collect();
  advance_drift(input.now == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : input.now,
                input.focused);
  handle_focus(input.focused);
  handle_drop(input.dropped);
  frame_events = input.events;
  if (telemetry_thread) telemetry = telemetry_thread->snapshot();
  if (engine) {
    engine->push_telemetry(telemetry.fps, telemetry.ping_ms);
    engine_snapshot = engine->snapshot();
  }

  if (input.focused || !frame_held) {
    if (auto f = next_frame(media)) frame_held = std::move(f);
  }

  const std::vector<GlassPanel> panels =
      layout_panels(0, 0, input.width, input.height, tab, sober_page.subpage(), config.panel_radius);

  paint_background(panels, input.width, input.height);

  begin_root(input.width, input.height);
  draw_header(panels.front(), window);
  Page& shown = page(tab);
  shown.draw(page_context(), panels);
  end_root();

  next_repaint_ms_ = repaint_interval_ms({.focused = input.focused,
                                          .video_running = media.video_running(),
                                          .gif_shown = media.gif_shown(),
                                          .engine_firing = engine_snapshot.stats.firing,
                                          .page_animating = shown.animating()});
}

namespace {
// The atmospheric background drifts a few degrees of its waves a second; it
// is painted afresh in steps of this length, not every frame.
constexpr float kDriftStepSeconds = 4.0f;
}  // namespace

// Condenses everything that affects the painted background into one key, byte by byte. A new paint
// parameter has to be mixed in here too, or changing it would leave the key, and with it the
// cached picture, as before.
std::uint64_t App::background_signature() const {
  const PaintParams& pp = paint_job_.params;
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  // Hashes raw memory, so GlassPanel must remain plain values: a pointer in it would count by
  // address, not by content.
  for (const GlassPanel& p : pp.panels) mix(&p, sizeof p);
  // The picture is identified by its generation rather than its pixels; no frame counts as 0.
  const std::uint64_t generation = pp.frame ? pp.frame->generation : 0;
  mix(&generation, sizeof generation);
  for (const float f : {pp.outer_radius, pp.blur, pp.opacity, pp.dim, pp.rim_boost, pp.luma, pp.width, pp.height})
    mix(&f, sizeof f);
  mix(pp.tint.data(), pp.tint.size());
  mix(&pp.has_picture, sizeof pp.has_picture);
  // The atmospheric drift moves the picture in steps of this many seconds.
  const auto drift_step = static_cast<std::uint64_t>(pp.time / kDriftStepSeconds);
  // With steps of 4 s, times 4.0 to 7.9 all give step 1 and 8.0 gives 2. Mixing in the time itself
  // would change the key on every frame.
  mix(&drift_step, sizeof drift_step);
  return h | 1;  // never 0, which means "do not cache"
}

void App::paint_background(const std::vector<GlassPanel>& panels, float width, float height) {
  PaintParams& pp = paint_job_.params;
  pp.panels = panels;
  pp.frame = frame_held;
  pp.outer_radius = frameless ? config.outer_radius : 0.0f;
  pp.blur = config.glass_blur;
  pp.opacity = config.glass_opacity;
  pp.dim = config.bg_dim;
  pp.rim_boost = config.glass_rim_boost;
  pp.luma = media.luma;
  pp.tint = config.glass_tint_rgb;
  pp.time = std::chrono::duration<float>(drift_elapsed).count();
  pp.has_picture = frame_held.has_value() && config.bg_kind != config::BgKind::atmospheric;
  pp.width = width;
  pp.height = height;
  pp.cache_key = background_signature();
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  if (renderer) {
    paint_job_.renderer = renderer;
    bg->AddCallback(paint_callback, &paint_job_);
    bg->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  } else {
    fallback_paint(bg, pp);
  }
}

void App::draw_header(const GlassPanel& header, WindowActions* window) {
  const ImVec2 min(header.left + 18.0f, header.top);
  const ImVec2 max(header.right - 18.0f, header.bottom);
  const float cy = (header.top + header.bottom) * 0.5f;
  ImGui::SetCursorScreenPos(min);
  ImGui::BeginChild("##header", ImVec2(max.x - min.x, max.y - min.y), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float x = min.x;
  draw_glyph(dl, Glyph::bolt, ImVec2(x, cy - 11.0f), 22.0f, accent());
  x += 22.0f + 4.0f;
  const ImVec2 name_sz = text_size("Korvanteth", 16.5f);
  draw_text(dl, ImVec2(x, cy - name_sz.y * 0.5f), "Korvanteth", 16.5f, kTextPrimary);
  x += name_sz.x + 4.0f;
  const bool kernel = status.diagnostics().kmod.device_rw;
  const std::string backend = kernel ? "Kernel v2 Hard-IRQ" : engine_snapshot.backend_label;
  const Rgba8 backend_colour = kernel ? kSuccess : kTextMuted;
  const ImVec2 be_sz = text_size(backend, 12.0f);
  draw_text(dl, ImVec2(x, cy - be_sz.y * 0.5f), backend, 12.0f, backend_colour);
  x += be_sz.x + 22.0f;

  static constexpr struct {
    const char* label;
    Glyph glyph;
  } kTabs[kTabCount] = {{"Clash", Glyph::bolt},
                        {"Sober", Glyph::diamond},
                        {"Mods", Glyph::target},
                        {"Studio", Glyph::picture},
                        {"System", Glyph::chip}};
  for (int i = 0; i < kTabCount; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(x, cy - 17.0f));
    const bool selected = static_cast<int>(tab) == i;
    if (NavTab(kTabs[i].label, kTabs[i].glyph, selected).clicked) {
      tab = static_cast<Tab>(i);
      on_tab_clicked(tab);
    }
    tab_centres[static_cast<std::size_t>(i)] = {(ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f, cy};
    x = ImGui::GetItemRectMax().x + 6.0f;
  }

  float right = max.x;
  if (frameless) {
    ImGui::SetCursorScreenPos(ImVec2(right - 30.0f, cy - 15.0f));
    if (IconButton("##close", Glyph::close, true, 30.0f).clicked) {
      if (engine) engine->stop();
      if (window) window->close();
    }
    right -= 30.0f + 6.0f;
    ImGui::SetCursorScreenPos(ImVec2(right - 30.0f, cy - 15.0f));
    if (IconButton("##minimise", Glyph::minimise, false, 30.0f).clicked && window) window->minimise();
    right -= 30.0f + 8.0f;
  }
  const std::string readout = header_status_text(telemetry.fps, telemetry.running, telemetry.ping_ms);
  const float status_w = 9.0f + 7.0f + text_size(readout, 12.5f).x;
  const float status_h = std::max(9.0f, text_size(readout, 12.5f).y);
  ImGui::SetCursorScreenPos(ImVec2(right - status_w, cy - status_h * 0.5f));
  StatusDot(readout, header_status_colour(telemetry.high_latency, telemetry.running));
  // A failed save, until the next save succeeds: left of the readout,
  // clipped where the tabs end.
  if (const auto warning = saver.warning()) {
    const ImVec2 sz = text_size(*warning, 12.0f);
    const float warn_right = right - status_w - 16.0f;
    dl->PushClipRect(ImVec2(x + 8.0f, min.y), ImVec2(warn_right, max.y), true);
    draw_text(dl, ImVec2(std::max(x + 8.0f, warn_right - sz.x), cy - sz.y * 0.5f), *warning, 12.0f, kWarning);
    dl->PopClipRect();
  }
  ImGui::EndChild();

  // In frameless mode a drag that starts on the header's bare glass moves
  // the window; its tabs and buttons keep their clicks.
  if (frameless) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool inside =
        mouse.x >= header.left && mouse.x < header.right && mouse.y >= header.top && mouse.y < header.bottom;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) header_drag_armed_ = inside && !ImGui::IsAnyItemHovered();
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) header_drag_armed_ = false;
    if (header_drag_armed_ && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
      header_drag_armed_ = false;
      if (window) window->start_move();
    }
  }
}

}  // namespace kv::ui
