#include "ui/pages/system_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <utility>

#include "diagnostics/kmod_job.h"
#include "platform/clock.h"
#include "ui/pages/system_rules.h"
#include "ui/widgets/toolkit_compat.h"
#include "ui/widgets/why_disabled.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

namespace {

constexpr const char* kColumns[] = {"##system_left", "##system_right"};

constexpr std::string_view kExplanation =
    "Kernel v2 intercepts your physical mouse trigger inside Linux's input core and drives HRTIMER_MODE_REL_HARD "
    "timers with zero userspace hops (<10 \u00b5s trigger-to-fire). Paired with Sober RTX Crisp (Desktop Quality + "
    "HiDPI 1:1 + 2x MSAA + 240 FPS headroom + 120 edges/s Clash Lag Guard + >=3.5 ms hold + Automatic Game Focus "
    "Suspend), Sober stays razor-sharp and stutter-free through every clash.";

// Moves the layout cursor to `y` at the row's left edge as a finished row.
void end_row(float left, float y) {
  // ImGui wants an item after the cursor has been moved by hand; the empty one makes the row count
  // towards the content's size.
  ImGui::SetCursorScreenPos(ImVec2(left, y));
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
}

// A section title on the left and a ghost button at the right end of the
// row, both centred on its height. Returns the button's click.
bool title_row(std::string_view title, std::string_view button, Glyph glyph, float bw, float bh) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 ts = text_size(title, 16.0f);
  const float h = std::max(bh, ts.y);
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (h - ts.y) * 0.5f));
  SectionTitle(title);
  ImGui::SetCursorScreenPos(ImVec2(pos.x + width - bw, pos.y + (h - bh) * 0.5f));
  const bool clicked = GhostButton(button, glyph, bw, bh).clicked;
  end_row(pos.x, pos.y + h);
  return clicked;
}

void set_notice(SystemPage::State& st, std::string text) {
  st.notice = SystemNotice{std::move(text), platform::now_ns()};
}

void copy_fix(SystemPage::State& st, std::string_view title, std::string_view fix) {
  // The toolkit's clipboard reports no failure; the notice shows regardless.
  ImGui::SetClipboardText(std::string(fix).c_str());
  set_notice(st, copied_fix_notice(title));
}

}  // namespace

SystemPage::SystemPage(Sources sources) : TwoColumnPage(kColumns), sources_(std::move(sources)) {}

void SystemPage::manager_block(const PageContext& ctx) {
  State& st = state_;
  diagnostics::KmodJob& job = *st.job;

  const bool scanning = ctx.jobs.busy(JobKind::diagnostics);
  ImGui::BeginDisabled(scanning);
  if (title_row(kmod_manager_title(sources_.status.diagnostics().kmod.kernel_release), busy_label("Re-Scan", scanning),
                Glyph::reset, 98.0f, 28.0f))
    sources_.status.request(ctx.jobs);
  ImGui::EndDisabled();
  // Read after a re-scan so the rest of the block shows the fresh status.
  const diagnostics::KmodStatus& kmod = sources_.status.diagnostics().kmod;

  const auto dots = kmod_status_dots(kmod);
  for (std::size_t i = 0; i < dots.size(); ++i) {
    if (i > 0) ImGui::SameLine(0.0f, 10.0f);
    StatusDot(dots[i].text, dots[i].colour);
  }

  const float w = ImGui::GetContentRegionAvail().x;
  const bool running = job.running.load();
  const BuildButtonLook build = build_button(running, kmod.device_present, ctx.accent);
  {
    const DisabledWhy why(build_blocker(kmod));
    if (AccentButton(build.label, Glyph::chip, build.colour, 0.56f * w, 40.0f).clicked && build.clickable)
      diagnostics::start_build_job(st.job, kmod);
  }
  ImGui::SameLine(0.0f, 6.0f);
  {
    const DisabledWhy why(unload_blocker(running));
    if (GhostButton("Unload", Glyph::stop, 0.22f * w - 6.0f, 40.0f).clicked) diagnostics::start_unload_job(st.job);
  }
  ImGui::SameLine(0.0f, 6.0f);
  if (GhostButton("Copy CLI", Glyph::copy, 0.22f * w - 6.0f, 40.0f).clicked) {
    const std::string command = diagnostics::install_command(kmod);
    ImGui::SetClipboardText(command.c_str());
    set_notice(st, std::string(kCopiedCliNotice));
  }

  if (!job.log_empty()) {
    const std::vector<std::string> lines = job.log_lines();
    LogConsole("kmod_build_logs", lines, 96.0f);
  }

  if (const auto line = kmod_result_line(job.result(), kmod)) {
    if (line->caption) {
      Caption(line->text);
    } else {
      text_line(line->text, 12.0f, line->colour);
    }
  }

  if (notice_visible(st.notice, platform::now_ns())) text_line(st.notice->text, 12.0f, kSuccess);
}

void SystemPage::audit_item(std::size_t index, const diagnostics::AuditItem& item) {
  State& st = state_;
  const Rgba8 colour = audit_level_colour(item.level);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  constexpr float kRowH = 26.0f;

  const ImVec2 title_sz = text_size(item.title, 12.5f);
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + (kRowH - std::max(9.0f, title_sz.y)) * 0.5f));
  StatusDot(item.title, colour);

  float value_right = pos.x + width;
  if (item.fix) {
    const ItemRect rect{pos.x + width - 92.0f, pos.y, pos.x + width, pos.y + kRowH};
    st.fix_buttons[index] = rect;
    ImGui::SetCursorScreenPos(ImVec2(rect.left, rect.top));
    ImGui::PushID(static_cast<int>(index));
    if (GhostButton("Copy Fix", Glyph::copy, 92.0f, kRowH).clicked)
      st.pending_fix = PendingFixCopy{item.title, *item.fix};
    ImGui::PopID();
    value_right = rect.left - 8.0f;
  }
  const ImVec2 value_sz = text_size(item.value, 12.5f, true);
  draw_text(ImGui::GetWindowDrawList(), ImVec2(value_right - value_sz.x, pos.y + (kRowH - value_sz.y) * 0.5f),
            item.value, 12.5f, colour, true);

  end_row(pos.x, pos.y + kRowH);
  Caption(item.detail);
}

void SystemPage::left_column(const PageContext& ctx) {
  State& st = state_;

  // A job that ended since the last System-page frame changed the machine.
  const bool running = st.job->running.load();
  if (job_ended(st.job_was_running, running)) sources_.status.request(ctx.jobs);
  st.job_was_running = running;

  manager_block(ctx);
  separator_row();
  text_line("Linux Latency Audit (Read-Only)", 14.0f, kTextPrimary);

  const std::vector<diagnostics::AuditItem>& items = sources_.status.diagnostics().audit;
  st.fix_buttons.assign(items.size(), std::nullopt);
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 8.0f, 150.0f);
  if (ImGui::BeginChild("##audit_list", ImVec2(ImGui::GetContentRegionAvail().x, list_h), false,
                        ImGuiWindowFlags_NoBackground)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) separator_row();
      audit_item(i, items[i]);
    }
  }
  ImGui::EndChild();

  if (st.pending_fix) {
    copy_fix(st, st.pending_fix->title, st.pending_fix->fix);
    st.pending_fix.reset();
  }
}

void SystemPage::sandbox_area(const PageContext& ctx) {
  State& st = state_;
  DeliverySandbox& sandbox = st.sandbox;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 size(std::max(width, 1.0f), 180.0f);
  if (compat::invisible_button("##delivery_sandbox", size)) sandbox.armed = true;
  // Keys sent to this window are what the sandbox counts: while it is armed
  // the focus rule lets them out here as into Sober.
  if (sources_.engine) sources_.engine->set_own_window_counts(sandbox.armed);
  const SandboxArea area{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
  st.sandbox_area = area;

  if (sandbox.armed) {
    std::optional<PointerPos> pointer;
    if (ImGui::IsMousePosValid()) pointer = PointerPos{ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y};
    // Each edge at its own arrival time: the gap measures how edges came,
    // not how often the window drew.
    for (const DeliveredEdge& edge : delivered_edges(sources_.frame_events, pointer, area, platform::now_ns()))
      record_delivered_edge(sandbox, edge.label, edge.time_ns);
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 max(area.right, area.bottom);
  dl->AddRectFilled(pos, max, to_imu32(from_premultiplied(8, 11, 16, 128)), 16.0f);
  const Rgba8 outline = sandbox.armed ? ctx.accent : from_premultiplied(255, 255, 255, 26);
  dl->AddRect(pos, max, to_imu32(outline), 16.0f, ImDrawFlags_None, 1.5f);

  const std::size_t rate = prune_delivered(sandbox, platform::now_ns());
  const float cx = (area.left + area.right) * 0.5f;
  const float cy = (area.top + area.bottom) * 0.5f;
  const std::string rate_line = rate_text(rate);
  const ImVec2 rate_sz = text_size(rate_line, 34.0f);
  draw_text(dl, ImVec2(cx - rate_sz.x * 0.5f, cy - 18.0f - rate_sz.y * 0.5f), rate_line, 34.0f, rate_colour(rate));
  const std::string hint = sandbox_hint(sandbox, compositor_word(sources_.machine.session));
  const ImVec2 hint_sz = text_size(hint, 13.5f);
  draw_text(dl, ImVec2(cx - hint_sz.x * 0.5f, cy + 24.0f - hint_sz.y * 0.5f), hint, 13.5f, kTextSecondary);
  const std::string counts = channel_counts_text(sandbox.keys, sandbox.clicks);
  const ImVec2 counts_sz = text_size(counts, 12.5f);
  draw_text(dl, ImVec2(cx - counts_sz.x * 0.5f, cy + 50.0f - counts_sz.y * 0.5f), counts, 12.5f, kTextMuted);
}

// Under the area while the clicks arrive far below the keys: what happens
// and the audit's fix for it.
void SystemPage::merge_warning(const PageContext& ctx) {
  State& st = state_;
  st.sandbox_fix_button.reset();
  const DeliverySandbox& sandbox = st.sandbox;
  if (!clicks_merged(sandbox.keys, sandbox.clicks, channels_mix_keys_and_clicks(ctx.config))) return;
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  wrapped_text(kClicksMergedText, 12.5f, kWarning);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  constexpr float kRowH = 26.0f;
  const ItemRect rect{pos.x + width - 92.0f, pos.y, pos.x + width, pos.y + kRowH};
  st.sandbox_fix_button = rect;
  const ImVec2 hint_sz = text_size(kClicksMergedHint, 12.0f);
  draw_text(ImGui::GetWindowDrawList(), ImVec2(pos.x, pos.y + (kRowH - hint_sz.y) * 0.5f), kClicksMergedHint, 12.0f,
            kTextMuted);
  ImGui::SetCursorScreenPos(ImVec2(rect.left, rect.top));
  ImGui::PushID("sandbox_fix");
  if (GhostButton("Copy Fix", Glyph::copy, 92.0f, kRowH).clicked)
    copy_fix(st, diagnostics::kDesktopInputTitle, diagnostics::kLibinputQuirkFix);
  ImGui::PopID();
  end_row(pos.x, pos.y + kRowH);
}

void SystemPage::right_column(const PageContext& ctx) {
  DeliverySandbox& sandbox = state_.sandbox;
  if (title_row("Wayland Clash Delivery Sandbox", "Reset", Glyph::reset, 88.0f, 28.0f)) reset_sandbox(sandbox);
  Caption(
      "Arm the sandbox below and hold your trigger while the engine runs to verify real compositor-delivered "
      "edges/s.");
  sandbox_area(ctx);
  merge_warning(ctx);
  wrapped_text(sandbox_focus_line(sources_.snapshot ? sources_.snapshot->stats.focus_text : std::string(),
                                  sandbox.armed),
               12.0f, kTextMuted);
  separator_row();

  const float half = ImGui::GetContentRegionAvail().x * 0.5f;
  const float left = ImGui::GetCursorPosX();
  MetricTile("Total Delivered Edges", total_tile_text(sandbox.total), kTextPrimary);
  ImGui::SameLine(left + half);
  MetricTile("Max Inter-Edge Gap", max_gap_tile_text(sandbox.max_gap_ms), kTextPrimary);

  separator_row();
  text_line("Why Kernel v2 + RTX Crisp (Zero-Lag) wins clashes", 13.5f, kTextPrimary);
  wrapped_text(kExplanation, 12.5f, kTextSecondary);
}

bool SystemPage::animating() const {
  return state_.sandbox.armed || state_.job->running.load();
}

}  // namespace kv::ui
