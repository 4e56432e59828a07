#pragma once
// The GUI's shell and its per-frame sequence: it owns the objects the pages
// share (the configuration, the engine, telemetry, Sober's status, the
// background media, the jobs) and the pages, and hands each page what it
// uses. The window shell (window.cpp) owns the GLFW window and the toolkit
// context and drives App; a headless caller (tests, the frame benchmark) can
// drive it the same way.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "engine/runtime/engine_controller.h"
#include "sober/launcher/sober_paths.h"
#include "sober/telemetry/sober_telemetry.h"
#include "sober/telemetry/telemetry_snapshot.h"
#include "ui/app/liquid_glass.h"
#include "ui/base/background_jobs.h"
#include "ui/base/colors.h"
#include "ui/base/config_saver.h"
#include "ui/base/input_event.h"
#include "ui/base/layout.h"
#include "ui/base/machine_facts.h"
#include "ui/base/status_refresh.h"
#include "ui/media/media.h"
#include "ui/pages/clash_page.h"
#include "ui/pages/mods_page.h"
#include "ui/pages/sober_page.h"
#include "ui/pages/studio_page.h"
#include "ui/pages/system_page.h"

namespace kv::ui {

// Requests the shell passes on to the window manager.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  virtual void close() = 0;
  virtual void minimise() = 0;
  virtual void start_move() = 0;
};

// What the toolkit reports about this frame's window.
struct FrameInput {
  bool focused = true;
  std::vector<std::string> dropped;  // files dropped onto the window since the last frame
  std::vector<InputEvent> events;    // key and mouse-button events since the last frame
  float width = 1397, height = 761;  // window rectangle in points
  // When the frame starts; the default reads the steady clock.
  std::chrono::steady_clock::time_point now{};
};

struct AppOptions {
  bool frameless = true;
  bool have_gl = false;    // an OpenGL context is current: create the renderer
  bool find_fonts = true;  // look the faces up with fc-match (else the toolkit's font)
  // Probe Sober, start the telemetry thread, run the audit and create the
  // engine controller. Headless
  // callers (tests, benchmarks) turn this off to stay off the system.
  bool live_sources = true;
};

class App {
 public:
  // Builds the state in the start-up order; the toolkit context must exist.
  App(config::AppConfig config, const AppOptions& options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // One frame of work inside the toolkit's NewFrame/Render pair.
  void frame(const FrameInput& input, WindowActions* window);
  // Stops the engine and deletes the renderer's GL objects (context current).
  void on_exit();

  // Milliseconds until the next frame, decided at the end of frame().
  [[nodiscard]] int next_repaint_ms() const { return next_repaint_ms_; }
  // What the glass background of this frame depends on, the shader's clock
  // aside: equal values paint the same background (bar its slow drift).
  [[nodiscard]] std::uint64_t background_signature() const;

  // ---- the shared objects, in the order they are built -----------------------
  config::AppConfig config;
  // Saves for every page; the header shows a failed save.
  ConfigSaver saver;
  bool frameless = true;
  Tab tab = Tab::clash;
  bool previous_focus = true;

  sober::SoberPaths sober_paths;
  std::unique_ptr<sober::SoberTelemetry> telemetry_thread;
  // The telemetry thread's snapshot, copied at the start of every frame.
  sober::TelemetrySnapshot telemetry;
  // The engine (stopped at start; none without live sources), shared with
  // the jobs that use it, and its latest snapshot, taken every frame.
  std::shared_ptr<engine::EngineController> engine;
  engine::EngineSnapshot engine_snapshot;
  // The kernel module's status, the audit and Sober's status.
  StatusRefresh status;
  MediaState media;
  std::optional<BackgroundFrame> frame_held;
  std::shared_ptr<LiquidGlassGl> renderer;
  std::optional<MediaStatus> media_status;
  // The atmospheric drift's own clock. It runs only while the window has the
  // focus: a window left behind the game paints nothing new.
  std::chrono::steady_clock::duration drift_elapsed{};
  // This frame's key and mouse-button events (FrameInput::events).
  std::vector<InputEvent> frame_events;
  // The machine's graphics device, monitor and session, for texts that name
  // them (filled by the window shell; neutral words while unknown).
  MachineFacts machine;

  // ---- the pages -------------------------------------------------------------
  ClashPage clash_page;
  SoberPage sober_page;
  ModsPage mods_page;
  StudioPage studio_page;
  SystemPage system_page;

  // Where this frame put each header tab (window points), for UI automation.
  std::array<std::array<float, 2>, kTabCount> tab_centres{};

  [[nodiscard]] Rgba8 accent() const;
  // What this frame's pages are drawn with.
  [[nodiscard]] PageContext page_context();
  [[nodiscard]] Page& page(Tab which);
  // Whether this frame was asked to draw because a job ended or is running.
  [[nodiscard]] bool jobs_busy() const { return jobs.any_busy(); }

 private:
  void handle_focus(bool focused);
  void advance_drift(std::chrono::steady_clock::time_point now, bool focused);
  void handle_drop(const std::vector<std::string>& dropped);
  void paint_background(const std::vector<GlassPanel>& panels, float width, float height);
  void draw_header(const GlassPanel& header, WindowActions* window);
  void on_tab_clicked(Tab clicked);

  PaintJob paint_job_;
  bool header_drag_armed_ = false;
  int next_repaint_ms_ = 85;
  // The previous frame's time while the drift clock runs (none while it stands).
  std::optional<std::chrono::steady_clock::time_point> drift_mark_;

 public:
  // Last member: dropped first, so no finish step outlives the objects it
  // reports to, and a worker still running keeps only what it owns.
  BackgroundJobs jobs;
};

}  // namespace kv::ui
