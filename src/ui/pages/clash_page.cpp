#include "ui/pages/clash_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/clock.h"
#include "ui/pages/clash_rules.h"
#include "ui/widgets/font_handles.h"
#include "ui/widgets/why_disabled.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

namespace {

constexpr float kGap = 8.0f;  // between the groups of a column

constexpr const char* kColumns[] = {"##clash_live", "##clash_profile", "##clash_bindings"};

// The width is needed before drawing so that the dot can be right-aligned: 9 for the dot, 7 for
// the gap, then the text at size 12.5.
float status_dot_width(std::string_view text) { return 9.0f + 7.0f + text_size(text, 12.5f).x; }

// A row label on the left, vertically centred on a row `height` tall; the
// cursor then sits on the same row.
void row_label(std::string_view text, float height) {
  const ImVec2 sz = text_size(text, 13.5f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The dummy claims the label's width at full row height; the text is painted through the draw
  // list, which takes no layout space by itself.
  ImGui::Dummy(ImVec2(sz.x, height));
  draw_text(ImGui::GetWindowDrawList(), ImVec2(pos.x, pos.y + (height - sz.y) * 0.5f), text, 13.5f, kTextSecondary);
}

// Reserves a strip 128 high across the column, then paints the grid, the filled area and the line
// over it. The accent serves twice, faint for the area and as given for the line.
void rate_graph(std::span<const float> history, Rgba8 accent) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = 128.0f;
  const ImVec2 pos = w->DC.CursorPos;
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* dl = w->DrawList;
  const ImU32 grid = to_imu32(rgb(255, 255, 255, 14));
  // For a height of 128 the lines lie 32, 64, 96 and 128 below the top, the last one being the
  // baseline.
  for (const float f : {0.25f, 0.5f, 0.75f, 1.0f}) {
    const float y = pos.y + height * f;
    dl->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + width, y), grid, 1.0f);
  }
  const std::vector<ImVec2> pts = graph_points(history, pos.x, pos.y, width, height);
  // A line needs two points, so an empty or one-sample history leaves the bare grid.
  if (pts.size() < 2) return;
  const float bottom = pos.y + height;
  const ImU32 fill = to_imu32(with_alpha(accent, 34));
  // One quad per pair of neighbours, dropped to the baseline. A quad with two vertical sides is
  // convex, as ImGui's filled shapes need, while a single polygon under a jagged curve would not
  // be.
  for (std::size_t j = 0; j + 1 < pts.size(); ++j) {
    dl->AddQuadFilled(pts[j], pts[j + 1], ImVec2(pts[j + 1].x, bottom), ImVec2(pts[j].x, bottom), fill);
  }
  dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), to_imu32(accent), ImDrawFlags_None, 2.0f);
}

}  // namespace

ClashPage::ClashPage(Sources sources) : Page(kColumns), sources_(std::move(sources)) {}

void ClashPage::live_column(const PageContext& ctx) {
  const engine::EngineSnapshot& snap = sources_.snapshot;
  const engine::EngineStats& stats = snap.stats;
  const Rgba8 accent = ctx.accent;
  const float width = ImGui::GetContentRegionAvail().x;

  // Title with the status dot at the right end of its row.
  const ColouredText status = engine_status(stats);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  SectionTitle("Live Output");
  const float title_h = ImGui::GetItemRectSize().y;
  const ImVec2 after_title = ImGui::GetCursorScreenPos();
  const float dot_h = std::max(9.0f, text_size(status.text, 12.5f).y);
  ImGui::SetCursorScreenPos(
      ImVec2(row.x + width - status_dot_width(status.text), row.y + std::max(0.0f, (title_h - dot_h) * 0.5f)));
  StatusDot(status.text, status.colour);
  ImGui::SetCursorScreenPos(after_title);
  space(kGap);

  // The current rate in large monospace, "edges/s" beside it on the bottom line.
  {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const std::string rate = rate_text(stats.edges_per_sec);
    const ImVec2 big = text_size(rate, 52.0f, true);
    const ImVec2 small = text_size("edges/s", 14.0f);
    const ImVec2 pos = w->DC.CursorPos;
    ImGui::Dummy(ImVec2(width, big.y));
    draw_text(w->DrawList, pos, rate, 52.0f, kTextPrimary, true);
    draw_text(w->DrawList, ImVec2(pos.x + big.x + 26.0f, pos.y + big.y - small.y - 6.0f), "edges/s", 14.0f,
              kTextMuted);
  }
  Caption(session_caption(stats, ctx.config.dual_channel));
  space(kGap);
  rate_graph(snap.history, accent);
  space(kGap);

  // Tiles, two per row.
  const float half = width * 0.5f;
  auto tile_row = [half](auto&& left, auto&& right) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    left();
    const float left_bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(start.x + half, start.y));
    right();
    const float bottom = std::max(left_bottom, ImGui::GetItemRectMax().y);
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
  };
  const double fps = sources_.telemetry.fps;
  const ColouredText ping = ping_tile(sources_.telemetry.ping_ms, sources_.telemetry.high_latency);
  tile_row([&] { MetricTile("p95 Timing Jitter", jitter_tile_text(stats.latency.p95_us), kTextPrimary); },
           [&] { MetricTile("Trigger-to-Fire", t2f_tile_text(stats.latency.t2f_us), kTextPrimary); });
  tile_row([&] { MetricTile("Sober FPS", fps_tile_text(fps, ctx.config.fps_target), kTextPrimary); },
           [&] { MetricTile("Server Ping", ping.text, ping.colour); });
  space(kGap + 2.0f);

  const bool running = sources_.engine && sources_.engine->running();
  if (running) {
    if (AccentButton("Stop Engine", Glyph::stop, kError, width, 46.0f).clicked) sources_.engine->stop();
  } else {
    const bool starting = ctx.jobs.busy(JobKind::keeper);
    ImGui::BeginDisabled(starting);
    if (AccentButton(busy_label("Start Engine", starting), Glyph::play, accent, width, 46.0f).clicked &&
        sources_.engine)
      start_engine(ctx);
    ImGui::EndDisabled();
  }
  {
    const bool benching = ctx.jobs.busy(JobKind::benchmark);
    const DisabledWhy why(benchmark_blocker(running));
    ImGui::BeginDisabled(benching);
    if (GhostButton(busy_label("Run 0.35 s Precision Benchmark", benching), Glyph::pulse, width, 36.0f).clicked)
      run_benchmark(ctx);
    ImGui::EndDisabled();
  }

  if (state_->last_bench) {
    const std::string line = engine::format_last_bench(*state_->last_bench);
    ImGui::PushFont(ui_font(12.0f, true));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(kSuccess)));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(line.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
}

namespace {

// A slider over an unsigned field whose dragged value is stored by `step`.
bool step_slider(std::string_view label, const std::string& text, std::uint32_t& field, float min, float max,
                 double step, Rgba8 accent) {
  // The slider works on a float copy, and the field is written back only after a drag, so drawing
  // the row does not round a stored value that lies off the step.
  float v = static_cast<float>(field);
  if (!SliderRow(label, text, v, min, max, accent, static_cast<float>(step))) return false;
  field = stored_steps(v, step);
  return true;
}

}  // namespace

bool ClashPage::profile_column(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  const Rgba8 accent = ctx.accent;
  bool changed = false;
  SectionTitle("Combat Profile");
  space(kGap);

  // Profile chips, wrapping.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 6.0f));
  const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  // One chip a profile, in the enum's order, named as the profile is.
  for (std::size_t i = 0; i < config::kProfileDisplayNames.size(); ++i) {
    const auto profile = static_cast<config::Profile>(i);
    const std::string_view label = config::kProfileDisplayNames[i];
    if (i > 0) chip_row_next(label, right_edge);
    if (SegmentChip(label, cfg.profile == profile, accent, 32.0f).clicked) {
      config::apply_profile_preset(cfg, profile);
      changed = true;
    }
  }
  ImGui::PopStyleVar();
  space(kGap);
  wrapped_text(profile_description(cfg.profile), 12.5f, kTextSecondary);
  separator_row();

  // Rate, its chips and the lag guard.
  const double edges = edges_per_second(cfg.kps, cfg.dual_channel);
  float kps = static_cast<float>(cfg.kps);
  if (SliderRow("Rate per Channel", kps_text(cfg.kps, edges), kps, 15.0f, 10000.0f, accent)) {
    cfg.kps = std::round(static_cast<double>(kps));
    changed = true;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 6.0f));
  for (std::size_t i = 0; i < kRateChips.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const int rate = kRateChips[i];
    if (SegmentChip(fmt::format("{}", rate), rate_chip_selected(cfg.kps, rate), accent, 26.0f).clicked) {
      cfg.kps = rate;
      changed = true;
    }
  }
  ImGui::PopStyleVar();
  const ColouredText guard = lag_guard(edges_per_second(cfg.kps, cfg.dual_channel));
  wrapped_text(guard.text, 12.0f, guard.colour);

  float arm = static_cast<float>(cfg.arm_ms);
  if (SliderRow("Arm Delay", arm_text(cfg.arm_ms), arm, 0.0f, 300.0f, accent)) {
    cfg.arm_ms = stored_steps(arm, 1.0);
    changed = true;
  }
  changed |= step_slider("Key-Down Pulse Width", hold_text(cfg.hold_us), cfg.hold_us, 0.0f, 12000.0f, 100.0, accent);

  for (const TuneRow& row : profile_rows(cfg.profile)) {
    float v = tune_value(cfg, row.field);
    if (SliderRow(row.label, tune_text(cfg, row.field), v, row.min, row.max, accent, tune_step(row.field))) {
      store_tune(cfg, row.field, v);
      changed = true;
    }
  }
  separator_row();

  changed |= ToggleRow("180\u00b0 Dual-Channel Interleave", "Alternate F (keyboard) + Left Click (mouse) half-period apart",
                       cfg.dual_channel, accent);
  changed |= ToggleRow("Auto-Sync with Live Sober Telemetry",
                       "Lock AutoSync & PingWave directly to live FPS and server RTT", cfg.auto_sober_sync, accent);
  return changed;
}

namespace {

// The backend chooser: a combo box 178 wide at the right end of its row.
bool backend_row(config::AppConfig& cfg) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 start = w->DC.CursorPos;
  const float width = ImGui::GetContentRegionAvail().x;
  row_label("Backend", kRowHeight);
  bool changed = false;
  ImGui::PushFont(ui_font(12.5f));
  // Measured after the font is pushed, because ImGui derives the frame height from the current
  // font size; the row's centring depends on it.
  const float frame_h = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(ImVec2(start.x + width - 178.0f, start.y + (kRowHeight - frame_h) * 0.5f));
  ImGui::SetNextItemWidth(178.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(kTextPrimary)));
  // BeginCombo needs a null-terminated text, which a string_view does not promise, so the label is
  // copied into a string.
  const std::string shown(backend_label(cfg.engine_backend));
  {
    const GlassField field("##cb_backend", accent_of_style(), true);
    const bool open = ImGui::BeginCombo("##cb_backend", shown.c_str());
    // Recorded before the list is drawn, since the options would otherwise become the last item.
    record_last_item("cb_backend");
    if (open) {
      for (const BackendOption& o : kBackendOptions) {
        const std::string line(o.label);
        if (ImGui::Selectable(line.c_str(), o.backend == cfg.engine_backend)) {
          cfg.engine_backend = o.backend;
          changed = true;
        }
      }
      // EndCombo pairs with a BeginCombo that returned true; calling it for a closed combo would
      // upset ImGui's window stack.
      ImGui::EndCombo();
    }
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The row was placed by hand, so the cursor returns to its start and one dummy claims the full
  // row. The next widget then begins below it, whatever the label and the combo took.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, kRowHeight));
  return changed;
}

}  // namespace

bool ClashPage::bindings_column(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  const Rgba8 accent = ctx.accent;
  bool changed = false;
  SectionTitle("Input Bindings");
  space(kGap);
  changed |= ComboRow("Trigger", "cb_trig", cfg.trigger, kTriggerOptions);
  changed |= ComboRow("Boost Hold", "cb_boost", cfg.boost_trigger, kBoostOptions);
  changed |= ComboRow("Primary", "cb_spam", cfg.spam, kPrimaryOptions);
  {
    const DisabledWhy why(secondary_blocker(cfg.dual_channel));
    changed |= ComboRow("Secondary", "cb_sec", cfg.secondary_spam, kSecondaryOptions);
  }
  changed |= ComboRow("Emergency Stop", "cb_emg", cfg.emergency_stop, kEmergencyOptions);
  for (const std::string& warning : binding_warnings(cfg)) wrapped_text(warning, 12.0f, kWarning);
  if (auto refused = refused_settings_note(sources_.snapshot.stats)) wrapped_text(*refused, 12.0f, kWarning);

  // Activation: Hold / Toggle chips laid out from the right edge.
  {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    row_label("Activation", 28.0f);
    const float toggle_w = segment_chip_width(text_size("Toggle", 13.0f).x);
    const float hold_w = segment_chip_width(text_size("Hold", 13.0f).x);
    const float toggle_x = start.x + width - toggle_w;
    const float hold_x = toggle_x - 6.0f - hold_w;
    ImGui::SetCursorScreenPos(ImVec2(hold_x, start.y));
    if (SegmentChip("Hold", cfg.mode == config::TriggerMode::hold, accent, 28.0f).clicked) {
      cfg.mode = config::TriggerMode::hold;
      changed = true;
    }
    ImGui::SetCursorScreenPos(ImVec2(toggle_x, start.y));
    if (SegmentChip("Toggle", cfg.mode == config::TriggerMode::toggle, accent, 28.0f).clicked) {
      cfg.mode = config::TriggerMode::toggle;
      changed = true;
    }
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, 28.0f));
  }
  // Focus Suspend: Auto / Strict / Off chips laid out from the right edge,
  // and what the focus watch says under them.
  {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    row_label("Focus Suspend", 28.0f);
    float x = start.x + width;
    std::array<float, kFocusPolicyLabels.size()> xs{};
    for (std::size_t i = kFocusPolicyLabels.size(); i-- > 0;) {
      x -= segment_chip_width(text_size(kFocusPolicyLabels[i], 13.0f).x);
      xs[i] = x;
      x -= 6.0f;
    }
    for (std::size_t i = 0; i < kFocusPolicyLabels.size(); ++i) {
      const auto policy = static_cast<config::FocusPolicy>(i);
      ImGui::SetCursorScreenPos(ImVec2(xs[i], start.y));
      ImGui::PushID(static_cast<int>(i));
      if (SegmentChip(kFocusPolicyLabels[i], cfg.focus_policy == policy, accent, 28.0f).clicked &&
          cfg.focus_policy != policy) {
        cfg.focus_policy = policy;
        changed = true;
      }
      ImGui::PopID();
    }
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, 28.0f));
    const ColouredText focus = focus_caption(sources_.snapshot.stats, cfg.focus_policy);
    wrapped_text(focus.text, 12.0f, focus.colour);
  }
  changed |= backend_row(cfg);
  separator_row();

  // Pre-bind.
  {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ColouredText dot = prebind_dot(sources_.snapshot.prebind.ready);
    const float dot_h = std::max(9.0f, text_size(dot.text, 12.5f).y);
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (28.0f - dot_h) * 0.5f));
    StatusDot(dot.text, dot.colour);
    ImGui::SetCursorScreenPos(ImVec2(start.x + width - 102.0f, start.y));
    const bool binding = ctx.jobs.busy(JobKind::keeper);
    ImGui::BeginDisabled(binding);
    if (GhostButton(busy_label("Pre-Bind", binding), Glyph::shield, 102.0f, 28.0f).clicked) prebind_now(ctx);
    ImGui::EndDisabled();
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, 28.0f));
  }
  Caption(sources_.snapshot.prebind.message);
  separator_row();

  text_line("Engine Log", 13.0f, kTextSecondary);
  const float max_h = std::max(ImGui::GetContentRegionAvail().y - 24.0f, 90.0f);
  LogConsole("clash_log_scroll", sources_.snapshot.log, max_h);
  return changed;
}

void ClashPage::apply_config(const PageContext& ctx) {
  config::normalize(ctx.config);
  if (sources_.engine) sources_.engine->apply(ctx.config);
  ctx.save();
}

void ClashPage::run_benchmark(const PageContext& ctx) {
  (void)ctx.jobs.submit(JobKind::benchmark, [engine = sources_.engine, state = state_,
                                             config = ctx.config]() -> BackgroundJobs::Finish {
    auto result = engine::EngineController::run_benchmark(0.35, config);
    return [engine, state, result = std::move(result)]() {
      if (!result) {
        if (engine) engine->log_line(fmt::format("[error] {}", result.error()));
        return;
      }
      if (engine) engine->log_line(engine::format_bench_log_line(*result));
      state->last_bench = *result;
    };
  });
}

void ClashPage::prebind_now(const PageContext& ctx) {
  if (!sources_.engine) return;
  (void)ctx.jobs.submit(JobKind::keeper, [engine = sources_.engine]() -> BackgroundJobs::Finish {
    engine::PrebindStatus status = engine->ensure_keeper();
    return [engine, status = std::move(status)]() mutable {
      const std::string line = fmt::format("[prebind] {}", status.message);
      engine->set_prebind(std::move(status), platform::now_ns());
      engine->log_line(line);
    };
  });
}

void ClashPage::start_engine(const PageContext& ctx) {
  const std::shared_ptr<engine::EngineController>& engine = sources_.engine;
  if (!engine) return;
  const config::EngineBackend backend = ctx.config.engine_backend;
  const bool may_use_keeper = backend == config::EngineBackend::native_asm ||
                              (backend != config::EngineBackend::kernel && !sources_.kmod.device_rw);
  if (!may_use_keeper) {
    // A failed start is already in the engine's log; the page shows nothing more.
    (void)engine->start(ctx.config);
    return;
  }
  // The keeper is started (or found) on the worker, where its wait of up to
  // 0.7 s holds nobody; the engine then starts on this thread and connects
  // to the running keeper at once. The worker shares the engine, so the
  // window closing meanwhile leaves it whole; the start uses the settings
  // as they stand when the keeper is ready.
  (void)ctx.jobs.submit(JobKind::keeper, [engine, &config = ctx.config]() -> BackgroundJobs::Finish {
    (void)engine->ensure_keeper();
    return [engine, &config]() {
      // A failed start is already in the engine's log; the page shows nothing more.
      if (!engine->running()) (void)engine->start(config);
    };
  });
}

void ClashPage::begin_columns() { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 6.0f)); }

void ClashPage::end_columns() { ImGui::PopStyleVar(); }

void ClashPage::draw_column(const PageContext& ctx, std::size_t column) {
  switch (column) {
    case 0:
      live_column(ctx);
      break;
    case 1:
      if (profile_column(ctx)) apply_config(ctx);
      break;
    case 2:
      if (bindings_column(ctx)) apply_config(ctx);
      break;
    default:
      break;
  }
}

}  // namespace kv::ui
