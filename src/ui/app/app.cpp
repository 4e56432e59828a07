/*
 * Holds the application's state and draws one interface frame at a time. The constructor prepares
 * fonts, style, renderer and background, and with live sources also the telemetry thread and the
 * engine. Each call of frame() first collects background jobs, then takes fresh snapshots, paints
 * the glass background and draws the header and the current page in one root window. Slow work
 * goes through jobs in two halves: the work itself uses copies and local results, and the step it
 * returns writes them into the App. on_exit() stops the engine and destroys the renderer, which
 * the destructor's body does not do.
 */
#include "ui/app/app.h"

#include <cstdio>
#include <filesystem>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include "diagnostics/system_sources.h"
#include "ui/app/fonts.h"
#include "ui/app/glass_style.h"
#include "ui/media/media_import.h"
#include "ui/pages/clash_page.h"
#include "ui/pages/mods_page.h"
#include "ui/pages/sober_page.h"
#include "ui/pages/studio_page.h"
#include "ui/pages/system_page.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

// An ImGui context must exist before an App is made, since its font atlas and style are set up
// here.
App::App(config::AppConfig cfg, const AppOptions& options)
    : config(std::move(cfg)),
      frameless(options.frameless),
      live_sources(options.live_sources),
      cache_background_(options.cache_background) {
  // Fonts: registered before the backend builds the atlas texture.
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  // Has to be set before Build(), which rasterises the registered faces with whichever builder is
  // installed then.
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  std::optional<std::string> sans, mono;
  std::vector<FallbackFace> fallbacks;
  if (options.find_fonts) {
    // All of fontconfig's answers together get a few seconds: the window
    // opens with the toolkit's font rather than wait longer.
    const FontDeadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The three lookups share one point in time, not five seconds each: a slow first answer leaves
    // less for the fallback faces. A family not found stays empty and register_fonts gets it that
    // way.
    sans = find_font_data(kSansFamilies, deadline);
    mono = find_font_data(kMonoFamilies, deadline);
    fallbacks = find_fallback_faces(kFallbackScripts, deadline);
  }
  register_fonts(*io.Fonts, sans, mono, fallbacks);
  // The glyphs of the fallback faces fill much of the atlas: its height is
  // what they need, not the next power of two.
  io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  io.Fonts->Build();
  // Keeps ImGui from reading or writing its own imgui.ini.
  io.IniFilename = nullptr;

  apply_glass_style(config.accent_hex);

  if (options.have_gl) {
    // Failure is not fatal: renderer stays null and paint_background draws with fallback_paint
    // instead.
    auto created = LiquidGlassGl::create();
    if (created) {
      renderer = std::move(*created);
    } else {
      std::fprintf(stderr, "[korvanteth][gl] LiquidGlassGl fallback: %s\n", created.error().c_str());
    }
  }

  std::error_code ec;
  // A configured picture whose file is gone, or cannot be checked, starts with the cleared
  // background. The error code overload keeps exists() from throwing, and the configured path is
  // left as it was.
  if (config.bg_kind != config::BgKind::atmospheric && !config.bg_path.empty() &&
      std::filesystem::exists(config.bg_path, ec)) {
    (void)load_media(media, config.bg_path, config.video_paused, config.video_speed);
  } else {
    clear_media(media);
    media.luma = 0.14f;
  }
  frame_held = next_frame(media);

  sober_paths = sober::SoberPaths::detect();
  // One launcher log, shared by the launcher's pipe readers and telemetry.
  launcher_log = sober_paths.launcher_log;
  // Without live sources the telemetry thread and the engine stay null, which is why later uses
  // test the pointers, and the refresh methods return at once.
  if (options.live_sources) {
    telemetry_thread = std::make_unique<sober::SoberTelemetry>(sober::telemetry_options(sober_paths));
    (void)telemetry_thread->start();  // without it the header simply shows no live data

    // Sober's status and the diagnostics wait on outside programs: they
    // arrive a few frames after the window opens.
    refresh_diagnostics();
    refresh_overlay_list(*this);

    engine = std::make_unique<engine::EngineController>(config);
    engine_snapshot = engine->snapshot();
  }

  accent_copy = config.accent_hex;
  tab = Tab::clash;
  sober_subpage = 0;
  // Starting as focused makes a first frame without focus count as a change, so a running video is
  // paused then.
  previous_focus = true;
}

App::~App() {
  if (telemetry_thread) telemetry_thread->stop();
  clear_media(media);
}

Rgba8 App::accent() const { return from_rgb(config::parse_hex_rgb(config.accent_hex)); }

// The result is dropped: the settings in memory stay in force for this run whether or not the
// write succeeds.
void App::save() const { (void)config::save_default(config); }

// Queues a probe of the machine and of Sober. The work fills local objects from a copy of the
// paths, and the returned step moves them into the members; it is mutable because moving out of
// its captures changes them. Requests refused during a run collapse into one flag, so three clicks
// cause one further run, not three.
void App::refresh_diagnostics() {
  if (!live_sources) return;
  const bool started = jobs.submit(JobKind::diagnostics, [this, paths = sober_paths]() -> BackgroundJobs::Finish {
    diag::Diagnostics fresh;
    diag::refresh_diagnostics(fresh, diag::system_sources(paths));
    sober::SoberStatus status = sober::probe_sober_status(paths);
    return [this, fresh = std::move(fresh), status = std::move(status)]() mutable {
      diagnostics = std::move(fresh);
      sober_status = std::move(status);
      if (refresh_again_) {
        // Cleared before the new request, which may set it again if it is refused; clearing
        // afterwards would lose that.
        refresh_again_ = false;
        refresh_diagnostics();
      }
    };
  });
  // The running one may have read the machine before the change that asked.
  if (!started) refresh_again_ = true;
}

// The light variant for Sober alone. A refused request is not remembered here, unlike in
// refresh_diagnostics. Both write sober_status, so the step that finishes last decides what is
// shown.
void App::refresh_sober_status() {
  if (!live_sources) return;
  (void)jobs.submit(JobKind::sober_status, [this, paths = sober_paths]() -> BackgroundJobs::Finish {
    sober::SoberStatus status = sober::probe_sober_status(paths);
    return [this, status = std::move(status)]() mutable { sober_status = std::move(status); };
  });
}

// Runs on each reported click, with no test for a change of tab, so clicking the open Mods or
// System tab refreshes it too.
void App::on_tab_clicked(Tab clicked) {
  switch (clicked) {
    case Tab::mods:
      refresh_overlay_list(*this);
      break;
    case Tab::system:
      refresh_diagnostics();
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

// Acts only when focus changes. Losing it pauses a running video; regaining it applies
// config.video_paused, so a video the user had paused stays paused. The setting itself is not
// written, so a pause for lost focus cannot end up in the saved config.
void App::handle_focus(bool focused) {
  if (focused == previous_focus) return;
  previous_focus = focused;
  if (media.video_running())
    set_video_controls(media, focused ? config.video_paused : true, config.video_speed);
}

void App::handle_drop(const std::vector<std::string>& dropped) {
  // One background at a time: of several files dropped together only the first is imported.
  if (!dropped.empty()) import_dropped(dropped.front());
}

// Staging the file is done by the job from a copy of the settings; media and config change only in
// the finish step. The path is copied into the job, not moved, because a refused request still
// needs it for queued_drop_. That slot holds one path: if B and then C are dropped while A loads,
// C replaces B and is imported after A.
void App::import_dropped(std::string path) {
  const bool started = jobs.submit(
      JobKind::media_import, [this, path, settings = import_settings(media, config)]() -> BackgroundJobs::Finish {
        // Held by a shared pointer: a finish step must be copyable, the staged media is not.
        auto staged = std::make_shared<StagedImport>(stage_import(path, settings));
        return [this, staged, name = std::filesystem::path(path).filename().string()] {
          auto imported = adopt_import(std::move(*staged), media, config);
          if (imported) {
            media_status = MediaStatus{
                std::string("Loaded ") + (*imported == 2 ? "video" : "image") + " background: " + name, kSuccess};
            // Takes the new picture at once, because frame() does not fetch another for an
            // unfocused window that already holds one.
            if (auto f = next_frame(media)) frame_held = std::move(f);
          } else {
            media_status = MediaStatus{imported.error(), kError};
          }
          if (queued_drop_) {
            // The slot is emptied before the call, since import_dropped may fill it again.
            std::string next = std::move(*queued_drop_);
            queued_drop_.reset();
            import_dropped(std::move(next));
          }
        };
      });
  if (!started) queued_drop_ = std::move(path);
}

// Adds the time since the last mark to the drift. When the drift stops, the mark is cleared: with
// focus lost at 10 s and back at 60 s, the first frame only sets a new mark, and the 50 s away are
// not added as a jump. A time that does not advance adds nothing.
void App::advance_drift(std::chrono::steady_clock::time_point now, bool focused) {
  // The older pacing (measured against) drifts on in the background too.
  const bool runs = focused || !cache_background_;
  if (runs && drift_mark_ && now > *drift_mark_) drift_elapsed += now - *drift_mark_;
  drift_mark_ = runs ? std::optional(now) : std::nullopt;
}

// Must be called inside an open ImGui frame. Jobs are collected first so that finished results
// already show in this one. Everything drawn afterwards reads the same telemetry and engine
// snapshots, so header and page agree with each other.
void App::frame(const FrameInput& input, WindowActions* window) {
  jobs.collect();
  // A default-constructed time means the caller supplied none, and the clock is read here.
  advance_drift(input.now == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : input.now,
                input.focused);
  handle_focus(input.focused);
  handle_drop(input.dropped);
  frame_events = input.events;
  page_animating = false;
  if (telemetry_thread) telemetry = telemetry_thread->snapshot();
  if (engine) {
    engine->push_telemetry(telemetry.fps, telemetry.ping_ms);
    engine_snapshot = engine->snapshot();
  }

  // Without focus the picture last held stays on screen; only when there is none yet is one
  // fetched.
  if (input.focused || !frame_held) {
    if (auto f = next_frame(media)) frame_held = std::move(f);
  }

  const std::vector<GlassPanel> panels =
      layout_panels(0, 0, input.width, input.height, tab, sober_subpage, config.panel_radius);

  paint_background(panels, input.width, input.height);

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(input.width, input.height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                                          ImGuiWindowFlags_NoNavFocus;
  ImGui::Begin("##korvanteth", nullptr, kRootFlags);
  // The zero padding and border are meant for the root window alone; popping them right after
  // Begin lets the child windows of header and page use the normal style.
  ImGui::PopStyleVar(2);
  draw_header(panels.front(), window);
  draw_page(panels);
  ImGui::End();

  // Computed last, because page_animating is reset at the top of the frame and can be set by the
  // page while it is drawn.
  next_repaint_ms_ = repaint_interval_ms({.focused = input.focused,
                                          .video_running = media.video_running(),
                                          .gif_shown = media.gif_shown(),
                                          .engine_firing = engine_snapshot.stats.firing,
                                          .page_animating = page_animating});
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
  // Has to follow the other assignments, as the signature reads them from paint_job_. A key of 0
  // turns caching off.
  pp.cache_key = cache_background_ ? background_signature() : 0;
  ImDrawList* bg = ImGui::GetBackgroundDrawList();
  if (renderer) {
    paint_job_.renderer = renderer;
    // ImGui only records the callback here and runs it when the draw data is rendered, after this
    // function has returned. paint_job_ is therefore a member, and must stay unchanged until then.
    // The reset entry that follows restores the backend's render state for the interface drawn on
    // top.
    bg->AddCallback(paint_callback, &paint_job_);
    bg->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  } else {
    fallback_paint(bg, pp);
  }
}

// Places items from both ends: x grows rightwards over logo, name, backend label and tabs, while
// right shrinks leftwards over the window buttons and the status text.
void App::draw_header(const GlassPanel& header, WindowActions* window) {
  const ImVec2 min(header.left + 18.0f, header.top);
  const ImVec2 max(header.right - 18.0f, header.bottom);
  const float cy = (header.top + header.bottom) * 0.5f;
  ImGui::SetCursorScreenPos(min);
  ImGui::BeginChild("##header", ImVec2(max.x - min.x, max.y - min.y), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float x = min.x;
  draw_glyph(dl, 0, ImVec2(x, cy - 11.0f), 22.0f, accent());
  x += 22.0f + 4.0f;
  const ImVec2 name_sz = text_size("Korvanteth", 16.5f);
  draw_text(dl, ImVec2(x, cy - name_sz.y * 0.5f), "Korvanteth", 16.5f, kTextPrimary);
  x += name_sz.x + 4.0f;
  // Device access through the kernel module takes precedence over the label the engine reports.
  const bool kernel = diagnostics.kmod.device_rw;
  const std::string backend = kernel ? "Kernel v2 Hard-IRQ" : engine_snapshot.backend_label;
  const Rgba8 backend_colour = kernel ? kSuccess : kTextMuted;
  const ImVec2 be_sz = text_size(backend, 12.0f);
  draw_text(dl, ImVec2(x, cy - be_sz.y * 0.5f), backend, 12.0f, backend_colour);
  x += be_sz.x + 22.0f;

  // The position in this table is the numeric value of Tab, cast in both directions below, so
  // entries and enumerators must keep the same order.
  static constexpr struct {
    const char* label;
    int glyph;
  } kTabs[kTabCount] = {{"Clash", 0}, {"Sober", 1}, {"Mods", 2}, {"Studio", 3}, {"System", 18}};
  for (int i = 0; i < kTabCount; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(x, cy - 17.0f));
    const bool selected = static_cast<int>(tab) == i;
    if (NavTab(kTabs[i].label, kTabs[i].glyph, selected).clicked) {
      tab = static_cast<Tab>(i);
      on_tab_clicked(tab);
    }
    // ImGui reports the rectangle of the last item submitted, so these reads must come directly
    // after NavTab.
    tab_centres[static_cast<std::size_t>(i)] = {(ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f, cy};
    x = ImGui::GetItemRectMax().x + 6.0f;
  }

  // With max.x at 1000, close starts at 970, minimise at 934, and the status text ends at 926.
  // Without the buttons it ends at 1000.
  float right = max.x;
  if (frameless) {
    ImGui::SetCursorScreenPos(ImVec2(right - 30.0f, cy - 15.0f));
    if (IconButton("##close", 14, true, 30.0f).clicked) {
      // Stops the engine as soon as close is clicked instead of leaving it running until on_exit.
      if (engine) engine->stop();
      if (window) window->close();
    }
    right -= 30.0f + 6.0f;
    ImGui::SetCursorScreenPos(ImVec2(right - 30.0f, cy - 15.0f));
    if (IconButton("##minimise", 13, false, 30.0f).clicked && window) window->minimise();
    right -= 30.0f + 8.0f;
  }
  const std::string status = header_status_text(telemetry.fps, telemetry.running, telemetry.ping_ms);
  // This sum has to match the width StatusDot draws, or the text no longer ends at the right edge.
  const float status_w = 9.0f + 7.0f + text_size(status, 12.5f).x;
  const float status_h = std::max(9.0f, text_size(status, 12.5f).y);
  ImGui::SetCursorScreenPos(ImVec2(right - status_w, cy - status_h * 0.5f));
  StatusDot(status, header_status_colour(telemetry.high_latency, telemetry.running));
  ImGui::EndChild();

  // In frameless mode a drag that starts on the header's bare glass moves
  // the window; its tabs and buttons keep their clicks.
  if (frameless) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool inside = mouse.x >= header.left && mouse.x < header.right && mouse.y >= header.top &&
                        mouse.y < header.bottom;
    // Armed only at the moment of the press, so a drag that begins on a page and crosses the
    // header does not move the window. The move starts after 2 pixels, which leaves a plain click
    // without effect.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) header_drag_armed_ = inside && !ImGui::IsAnyItemHovered();
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) header_drag_armed_ = false;
    if (header_drag_armed_ && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2.0f)) {
      // Disarmed first, so one press asks for at most one move.
      header_drag_armed_ = false;
      if (window) window->start_move();
    }
  }
}

void App::draw_page(const std::vector<GlassPanel>& panels) {
  switch (tab) {
    case Tab::studio:
      draw_studio_page(*this, panels);
      break;
    case Tab::clash:
      draw_clash_page(*this, panels);
      break;
    case Tab::sober:
      draw_sober_page(*this, panels);
      break;
    case Tab::mods:
      draw_mods_page(*this, panels);
      break;
    case Tab::system:
      draw_system_page(*this, panels);
      break;
  }
}

bool begin_column(const char* id, const GlassPanel& panel) {
  const GlassPanel inner = column_inner(panel);
  ImGui::SetCursorScreenPos(ImVec2(inner.left, inner.top));
  // A column whose rows do not fit (a wider fallback face, a long list)
  // scrolls; the bar shows only then.
  const bool open = ImGui::BeginChild(id, ImVec2(inner.right - inner.left, inner.bottom - inner.top), false,
                                      ImGuiWindowFlags_NoBackground);
  // The false argument replaces the child's clip rectangle instead of intersecting with it,
  // letting content draw 4 units past the edge. It is pushed even when the child is not visible,
  // so end_column must be called whatever begin_column returns.
  ImGui::PushClipRect(ImVec2(inner.left - 4.0f, inner.top - 4.0f), ImVec2(inner.right + 4.0f, inner.bottom + 4.0f),
                      false);
  return open;
}

void end_column() {
  // The clip rectangle belongs to the child window's draw list, so it is popped while that window
  // is still current.
  ImGui::PopClipRect();
  ImGui::EndChild();
}

void separator_row() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const float width = ImGui::GetContentRegionAvail().x;
  // Read before Dummy, which moves the cursor on. Dummy reserves 12 units of height and the line
  // runs through their middle, at 6.
  const ImVec2 pos = w->DC.CursorPos;
  ImGui::Dummy(ImVec2(width, 12.0f));
  w->DrawList->AddLine(ImVec2(pos.x, pos.y + 6.0f), ImVec2(pos.x + width, pos.y + 6.0f),
                       to_imu32(from_premultiplied(255, 255, 255, 26)), 1.0f);
}

}  // namespace kv::ui
