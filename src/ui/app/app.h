#pragma once
// The GUI's state object and its per-frame sequence. The window shell
// (window.cpp) owns the GLFW window and the toolkit context and drives App;
// a headless caller (tests, the frame benchmark) can drive it the same way.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "diagnostics/diagnostics.h"
#include "engine/runtime/engine_controller.h"
#include "sober/launcher/launcher_log.h"
#include "sober/launcher/sober_launcher.h"
#include "sober/launcher/sober_paths.h"
#include "sober/telemetry/sober_telemetry.h"
#include "sober/telemetry/telemetry_snapshot.h"
#include "ui/app/background_jobs.h"
#include "ui/app/layout.h"
#include "ui/app/liquid_glass.h"
#include "ui/app/machine_facts.h"
#include "ui/media/media.h"
#include "ui/pages/clash_page.h"
#include "ui/pages/mods_page.h"
#include "ui/pages/sober_page.h"
#include "ui/pages/studio_page.h"
#include "ui/pages/system_page.h"
#include "ui/widgets/colors.h"

namespace kv::ui {

// Requests the shell passes on to the window manager.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  virtual void close() = 0;
  virtual void minimise() = 0;
  virtual void start_move() = 0;
};

struct MediaStatus {
  std::string text;
  Rgba8 colour;
};

// One key or mouse-button event of this frame, in the order the window
// system delivered them. Dear ImGui 1.86 keeps only the latest state of each
// key, so the window shell records them from its own callbacks.
struct InputEvent {
  enum class Kind : unsigned char { key, mouse_button };
  Kind kind = Kind::key;
  int code = 0;          // GLFW key or mouse-button number
  bool pressed = false;  // press (true) or release
  bool repeat = false;   // an auto-repeated key press
  std::string name;      // readable name of the key or button, e.g. "F", "LEFT"
  // Monotonic time the window system's callback saw it (0: not known). Edges
  // of one frame keep their own times, not the frame's.
  std::uint64_t time_ns = 0;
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
  // Keep the painted glass while its background is unchanged (off only to
  // measure the older pacing against).
  bool cache_background = true;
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

  // ---- state the pages read and edit ----------------------------------------
  config::AppConfig config;
  bool frameless = true;
  Tab tab = Tab::clash;
  int sober_subpage = 0;
  bool previous_focus = true;

  // The telemetry thread's snapshot, copied at the start of every frame.
  sober::TelemetrySnapshot telemetry;
  // The engine (stopped at start) and its latest snapshot, taken every frame.
  std::unique_ptr<engine::EngineController> engine;
  engine::EngineSnapshot engine_snapshot;

  sober::SoberPaths sober_paths;
  sober::SoberStatus sober_status;
  std::shared_ptr<sober::LauncherLog> launcher_log;
  std::unique_ptr<sober::SoberTelemetry> telemetry_thread;
  diag::Diagnostics diagnostics;
  MediaState media;
  std::optional<BackgroundFrame> frame_held;
  std::shared_ptr<LiquidGlassGl> renderer;
  std::optional<MediaStatus> media_status;
  std::string accent_copy;
  // The atmospheric drift's own clock. It runs only while the window has the
  // focus: a window left behind the game paints nothing new.
  std::chrono::steady_clock::duration drift_elapsed{};
  // Set by a page during this frame when it needs 33 ms repaints (the System
  // page while its sandbox is armed or a kernel-module job runs).
  bool page_animating = false;
  // This frame's key and mouse-button events (FrameInput::events).
  std::vector<InputEvent> frame_events;

  // The machine's graphics device, monitor and session, for texts that name
  // them (filled by the window shell; neutral words while unknown).
  MachineFacts machine;

  // ---- page state ----------------------------------------------------------
  ClashPageState clash_page;
  SoberPageState sober_page;
  ModsPageState mods_page;
  StudioPageState studio_page;
  SystemPageState system_page;
  // Whether start-up read the real machine (AppOptions::live_sources).
  bool live_sources = true;
  // Where this frame put each header tab (window points), for UI automation.
  std::array<std::array<float, 2>, kTabCount> tab_centres{};

  [[nodiscard]] Rgba8 accent() const;
  // Saves the whole record; failures are ignored (the values stay here).
  void save() const;
  // The System tab's refresh: kernel-module status, audit list and Sober's
  // status, read afresh on a worker; the results replace the held ones when
  // it ends. A refresh asked for while one runs follows it.
  void refresh_diagnostics();
  // Sober's status (flatpak info and the files) read afresh on a worker.
  void refresh_sober_status();
  // Whether this frame was asked to draw because a job ended or is running.
  [[nodiscard]] bool jobs_busy() const { return jobs.any_busy(); }

 private:
  void handle_focus(bool focused);
  void advance_drift(std::chrono::steady_clock::time_point now, bool focused);
  void handle_drop(const std::vector<std::string>& dropped);
  // Checks, copies and decodes a dropped file on a job; the result replaces
  // the background when it ends. A file dropped while one is being imported
  // waits for it (the latest such drop only).
  void import_dropped(std::string path);
  void paint_background(const std::vector<GlassPanel>& panels, float width, float height);
  void draw_header(const GlassPanel& header, WindowActions* window);
  void draw_page(const std::vector<GlassPanel>& panels);
  void on_tab_clicked(Tab clicked);

  PaintJob paint_job_;
  bool header_drag_armed_ = false;
  bool refresh_again_ = false;
  std::optional<std::string> queued_drop_;
  bool cache_background_ = true;
  int next_repaint_ms_ = 85;
  // The previous frame's time while the drift clock runs (none while it stands).
  std::optional<std::chrono::steady_clock::time_point> drift_mark_;

 public:
  // Last member: dropped first, so no job outlives the state it reports to.
  BackgroundJobs jobs;
};

// A page column: a child area over the panel shrunk by 24 points, clipped to
// that area grown by 4. Returns false when nothing is to be drawn (always
// call end_column()).
bool begin_column(const char* id, const GlassPanel& panel);
void end_column();

// A full-width row 12 points high with a faint line through its middle.
void separator_row();

}  // namespace kv::ui
