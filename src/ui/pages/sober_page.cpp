#include "ui/pages/sober_page.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "sober/launcher/sober_config_writer.h"
#include "sober/launcher/sober_files.h"
#include "sober/launcher/sober_launcher.h"
#include "ui/pages/folder_job.h"
#include "ui/pages/sober_rules.h"
#include "ui/widgets/confirm_click.h"
#include "ui/widgets/font_handles.h"
#include "ui/widgets/glyph.h"
#include "ui/widgets/toolkit_compat.h"
#include "ui/widgets/why_disabled.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

namespace {

// The status line under the page's actions.
void set_status(SoberPage::State& st, std::string text, Rgba8 colour) {
  st.status = SoberStatusLine{std::move(text), colour};
}

constexpr const char* kColumns[] = {"##sober_left", "##sober_right"};

[[nodiscard]] bool sober_busy(const PageContext& ctx) {
  return ctx.jobs.busy(JobKind::sober_action);
}

// A single-line input `height` high in the 13-point face.
bool text_input(const char* id, const char* hint, std::string& text, float width, float height) {
  // The font goes first because the padding below is worked out from the current font size. With a
  // size of 13, a 32-point field gets 9.5 points above and below its text; a height smaller than
  // the font gives zero rather than a negative padding.
  ImGui::PushFont(ui_font(13.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(10.0f, std::max((height - ImGui::GetFontSize()) * 0.5f, 0.0f)));
  ImGui::SetNextItemWidth(width);
  bool changed = false;
  {
    // The inner block ends this object's life right after the input is drawn, before the style and
    // the font are popped.
    const GlassField field(id, accent_of_style());
    changed = ImGui::InputTextWithHint(id, hint, &text);
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
  return changed;
}

// Text the page paints itself is not dimmed by the toolkit inside a disabled
// block; this dims it the same way.
Rgba8 text_colour(Rgba8 colour) {
  // The disabled flag lives in the toolkit's internal context, which is why the internal header is
  // included. Call this while the BeginDisabled block is still open, or the colour comes back
  // undimmed.
  const bool disabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
  return dimmed_when(disabled, colour, ImGui::GetStyle().DisabledAlpha);
}

// The allowlist the custom FFlags check uses, read once and again whenever
// the "Quality & FFlags" chip is clicked.
const sober::LoadedAllowlist& allowlist(SoberPage::State& st) {
  if (!st.allowlist) {
    st.allowlist = sober::load_fflag_allowlist(config::config_dir());
    st.fflags_checked_text.reset();  // check the text again against the new list
  }
  return *st.allowlist;
}

// A labelled row of chips over one field; a click stores the chip's value.
template <typename T>
bool chip_row(const char* label, T& field, std::initializer_list<std::pair<const char*, T>> chips, Rgba8 accent,
              float height = 26.0f) {
  // Rows share chip texts such as "Auto", so the row's label goes into the id to keep their
  // buttons apart.
  ImGui::PushID(label);
  text_line(label, 13.0f, text_colour(kTextSecondary));
  bool changed = false;
  bool first = true;
  for (const auto& [text, value] : chips) {
    if (!first) ImGui::SameLine(0.0f, 6.0f);
    first = false;
    // A click on the chip that is already lit reports no change, so it causes no save. A stored
    // value that matches none of the chips, such as an FPS cap of 144, simply leaves the row with
    // none lit.
    if (SegmentChip(text, field == value, accent, height).clicked && field != value) {
      field = value;
      changed = true;
    }
  }
  ImGui::PopID();
  space(6.0f);
  return changed;
}

// ---- Launcher & Live ---------------------------------------------------------

struct DeckAction {
  // Filled while the cards are drawn and carried out after the loop, because erasing a game in
  // mid-loop would shift the indices and leave the card's reference dangling. The first click
  // recorded in a frame wins, so at most one of the two is set.
  std::optional<std::size_t> select;
  std::optional<std::size_t> remove;
};

void deck_card(const PageContext& ctx, std::size_t index, DeckAction& action) {
  const config::PinnedGame& game = ctx.config.sober_pinned_games[index];
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::PushID(static_cast<int>(index));
  const float width = std::max(ImGui::GetContentRegionAvail().x - 36.0f, 40.0f);
  const ImVec2 pos = w->DC.CursorPos;
  if (compat::invisible_button("##card", ImVec2(width, 34.0f)) && !action.select && !action.remove) {
    action.select = index;
  }
  const bool hovered = ImGui::IsItemHovered();
  const bool selected = game.place_id == ctx.config.sober_place_id;
  ImDrawList* dl = w->DrawList;
  const ImVec2 max(pos.x + width, pos.y + 34.0f);
  dl->AddRectFilled(pos, max, to_imu32(deck_card_fill(selected, hovered, ctx.accent)), 12.0f);
  const float cy = pos.y + 17.0f;
  const ImVec2 id_sz = text_size(game.place_id, 12.0f);
  const ImVec2 name_sz = text_size(game.name, 13.5f);
  dl->PushClipRect(pos, ImVec2(max.x - id_sz.x - 20.0f, max.y), true);
  draw_text(dl, ImVec2(pos.x + 12.0f, cy - name_sz.y * 0.5f), game.name, 13.5f, kTextPrimary);
  dl->PopClipRect();
  draw_text(dl, ImVec2(max.x - 12.0f - id_sz.x, cy - id_sz.y * 0.5f), game.place_id, 12.0f,
            selected ? ctx.accent : kTextMuted);
  if (ctx.config.sober_pinned_games.size() > 1) {
    ImGui::SameLine(0.0f, 6.0f);
    ImGui::SetCursorScreenPos(ImVec2(max.x + 6.0f, pos.y + 3.0f));
    if (IconButton("##unpin", Glyph::trash, true, 28.0f).clicked && !action.select && !action.remove)
      action.remove = index;
  }
  ImGui::SetCursorScreenPos(ImVec2(pos.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
}

}  // namespace

SoberPage::SoberPage(Sources sources) : TwoColumnPage(kColumns), sources_(std::move(sources)) {}

// Runs a Sober action on the page's worker; on success Sober's status is
// read afresh there too. The status line shows the outcome when it ends.
void SoberPage::run_action(const PageContext& ctx, Action action, Rgba8 success_colour, bool reprobe) {
  (void)ctx.jobs.submit(JobKind::sober_action,
                        [state = state_, sober_status = sources_.status, action = std::move(action),
                         paths = sources_.paths, success_colour, reprobe]() -> BackgroundJobs::Finish {
                          auto done = action();
                          std::optional<sober::SoberStatus> status;
                          if (done && reprobe) status = sober::probe_sober_status(paths);
                          return [state, sober_status, done = std::move(done), status = std::move(status),
                                  success_colour]() mutable {
                            if (!done) {
                              set_status(*state, done.error(), kError);
                              return;
                            }
                            if (status) *sober_status = std::move(*status);
                            set_status(*state, std::move(*done), success_colour);
                          };
                        });
}

// The outcome of the last action, then a note when the last status read
// could not get an answer from flatpak (Sober then only looks uninstalled).
void SoberPage::status_line() const {
  if (const auto& s = state_->status) wrapped_text(s->text, 12.5f, s->colour);
  if (const auto note = sober::flatpak_status_note(*sources_.status)) wrapped_text(*note, 12.5f, kWarning);
}

bool SoberPage::has_status_line() const {
  return state_->status || sober::flatpak_status_note(*sources_.status);
}

void SoberPage::subpage_chips(const PageContext& ctx) {
  State& st = *state_;
  ImGui::PushID("subpages");
  if (SegmentChip("Launcher & Live", st.subpage == SoberSubpage::launcher, ctx.accent, 30.0f).clicked)
    st.subpage = SoberSubpage::launcher;
  ImGui::SameLine(0.0f, 8.0f);
  if (SegmentChip("Quality & FFlags", st.subpage == SoberSubpage::quality, ctx.accent, 30.0f).clicked) {
    st.subpage = SoberSubpage::quality;
    st.allowlist.reset();  // a replaced allowlist file shows at once
  }
  ImGui::PopID();
  space(12.0f);
}

void SoberPage::launcher_left(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  State& st = *state_;
  subpage_chips(ctx);
  const float w = ImGui::GetContentRegionAvail().x;

  const bool busy = sober_busy(ctx);
  ImGui::BeginDisabled(busy);
  if (AccentButton(busy_label(play_button_label(cfg), busy), Glyph::play, ctx.accent, w, 44.0f).clicked)
    launch(ctx, play_link(cfg));
  space(10.0f);
  const float third = (w - 12.0f) / 3.0f;
  if (GhostButton("Sober Home", Glyph::diamond, third, 34.0f).clicked) launch(ctx, "");
  ImGui::SameLine(0.0f, 6.0f);
  // Ends a running game: asks once first.
  if (ConfirmGhostButton("kill_zombie", "Kill Zombie", Glyph::stop, third, 34.0f, platform::now_ns()))
    run_action(
        ctx, [] { return std::expected<std::string, std::string>(sober::kill_sober()); }, kWarning, false);
  ImGui::EndDisabled();
  ImGui::SameLine(0.0f, 6.0f);
  if (GhostButton("Sober UI", Glyph::folder, third, 34.0f).clicked) {
    if (auto opened = sober::open_sober_settings(); !opened) set_status(*state_, opened.error(), kError);
  }
  if (has_status_line()) {
    space(6.0f);
    status_line();
  }
  separator_row();

  SectionTitle("Direct Server / Private Link / Job ID");
  Caption("Paste a Place ID, roblox:// link, Private Server URL, or placeId:jobId.");
  space(6.0f);
  text_input("##join", "roblox://placeId=13772394625&gameInstanceId=...", st.join_text, w - 112.0f, 32.0f);
  // Enter leaves the field and joins, as the button beside it does.
  const bool entered = ImGui::IsItemDeactivated() && compat::enter_pressed();
  ImGui::SameLine(0.0f, 8.0f);
  ImGui::BeginDisabled(busy);
  const bool join = AccentButton("Join Server", Glyph::play, ctx.accent, 104.0f, 32.0f).clicked || (entered && !busy);
  ImGui::EndDisabled();
  if (join) {
    auto link = sober::parse_join_target(st.join_text);
    if (link) {
      launch(ctx, *link);
    } else {
      set_status(*state_, link.error(), kError);
    }
  }
  separator_row();

  SectionTitle("Pinned Game Deck");
  DeckAction action;
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 74.0f, 110.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 6.0f));
  if (ImGui::BeginChild("##deck", ImVec2(w, list_h), false, ImGuiWindowFlags_NoBackground)) {
    for (std::size_t i = 0; i < cfg.sober_pinned_games.size(); ++i) deck_card(ctx, i, action);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  if (action.select && *action.select < cfg.sober_pinned_games.size()) {
    cfg.sober_place_id = cfg.sober_pinned_games[*action.select].place_id;
    ctx.save();
  } else if (action.remove && *action.remove < cfg.sober_pinned_games.size()) {
    cfg.sober_pinned_games.erase(cfg.sober_pinned_games.begin() + static_cast<std::ptrdiff_t>(*action.remove));
    ctx.save();
  }
  space(8.0f);

  text_input("##pin_name", "Game name", st.pin_name, 0.44f * w, 30.0f);
  ImGui::SameLine(0.0f, 0.015f * w);
  text_input("##pin_place", "Place ID", st.pin_place, 0.34f * w, 30.0f);
  ImGui::SameLine(0.0f, 0.015f * w);
  {
    const DisabledWhy why(sober::pin_refusal(cfg, st.pin_place));
    if (GhostButton("Pin", Glyph::plus, 0.19f * w, 30.0f).clicked) pin(ctx);
  }
}

void SoberPage::launcher_right(const PageContext& ctx) {
  const sober::TelemetrySnapshot& t = sources_.telemetry;
  State& st = *state_;
  SectionTitle("Live Sober Telemetry");
  space(8.0f);
  const float w = ImGui::GetContentRegionAvail().x;
  const float tile_w = (w - 3.0f * 12.0f) / 4.0f;
  const std::pair<std::string, std::pair<std::string, Rgba8>> tiles[] = {
      {fps_caption(t.fps_source), {fps_text(t.fps), kTextPrimary}},
      {"Frame Time", {frame_time_text(t.frame_time_ms), kTextPrimary}},
      {"Server Ping", {ping_text(t.ping_ms), ping_colour(t.high_latency)}},
      {"p95 Jitter", {jitter_text(t.jitter_p95_ms, t.ping_ms), kTextPrimary}},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) ImGui::SameLine(static_cast<float>(i) * (tile_w + 12.0f) + ImGui::GetStyle().WindowPadding.x);
    ImGui::BeginGroup();
    MetricTile(tiles[i].first, tiles[i].second.first, tiles[i].second.second);
    ImGui::EndGroup();
  }
  space(10.0f);
  if (t.high_latency) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(16.0f, 16.0f));
    draw_glyph(ImGui::GetWindowDrawList(), Glyph::warning, pos, 16.0f, kWarning);
    ImGui::SameLine(0.0f, 6.0f);
    text_line("High server ping/jitter (>65 ms). Use Ping Wave or re-roll server.", 12.5f, kWarning);
  }
  text_line(server_line(t), 12.5f, t.server_ip ? kTextSecondary : kTextMuted);
  separator_row();

  SectionTitle("Live Sober Debug Stream");
  ImGui::PushID("filters");
  ImGui::SameLine(0.0f, 14.0f);
  for (const auto& [label, filter] : {std::pair{"Errors", DebugFilter::errors},
                                      std::pair{"Network", DebugFilter::network}, std::pair{"All", DebugFilter::all}}) {
    if (SegmentChip(label, st.debug_filter == filter, ctx.accent, 26.0f).clicked) st.debug_filter = filter;
    ImGui::SameLine(0.0f, 6.0f);
  }
  ImGui::PopID();
  const float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(std::max(right - 108.0f, ImGui::GetCursorPosX()));
  if (GhostButton("Open Logs", Glyph::folder, 108.0f, 28.0f).clicked) {
    open_folder_on_job(ctx.jobs, sources_.paths, sources_.paths.latest_log.parent_path(), FolderFailures::all,
                       [state = state_](std::string text) { set_status(*state, std::move(text), kError); });
  }
  space(6.0f);
  const auto lines = filter_debug_lines(t.recent_lines, st.debug_filter);
  LogConsole("##sober_debug", lines, std::max(ImGui::GetContentRegionAvail().y - 24.0f, 200.0f));
}

// ---- Quality & FFlags --------------------------------------------------------

void SoberPage::quality_left(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  subpage_chips(ctx);
  bool changed = false;
  if (ImGui::BeginChild("##sober_quality", ImGui::GetContentRegionAvail(), false, ImGuiWindowFlags_NoBackground)) {
    const Rgba8 accent = ctx.accent;
    SectionTitle("1-Click Visual & FPS Presets");
    space(4.0f);
    ImGui::PushID("presets");
    const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    for (std::size_t i = 0; i < sober::kQualityPresetChips.size(); ++i) {
      const auto& chip = sober::kQualityPresetChips[i];
      if (i > 0) chip_row_next(chip.label, right_edge, 6.0f);
      if (SegmentChip(chip.label, cfg.sober_quality_preset == chip.preset, accent, 28.0f).clicked) {
        sober::apply_quality_preset(cfg, chip.preset);
        changed = true;
      }
    }
    ImGui::PopID();
    space(4.0f);
    wrapped_text(sober::quality_preset_chip(cfg.sober_quality_preset).description, 12.0f, kTextMuted);
    separator_row();

    using config::GraphicsMode, config::PresentMode, config::TouchMode;
    changed |= chip_row<GraphicsMode>("Sober Graphics Mode", cfg.sober_graphics_mode,
                                      {{"Performance", GraphicsMode::performance},
                                       {"Balanced", GraphicsMode::balanced},
                                       {"Quality (Desktop)", GraphicsMode::quality}},
                                      accent);
    changed |= chip_row<std::uint32_t>("FPS Cap (XML)", cfg.sober_fps_cap,
                                       {{"165", 165u}, {"240", 240u}, {"360", 360u}, {"480", 480u}, {"Unlimited", 0u}},
                                       accent);
    changed |= chip_row<PresentMode>("Vulkan Present", cfg.sober_present_mode,
                                     {{"FIFO", PresentMode::fifo},
                                      {"Auto", PresentMode::auto_},
                                      {"Mailbox", PresentMode::mailbox},
                                      {"Immediate", PresentMode::immediate}},
                                     accent);
    changed |= chip_row<TouchMode>(
        "Touch Mode", cfg.sober_touch_mode,
        {{"On", TouchMode::on}, {"Fake-Off", TouchMode::fake_off}, {"Off (Desktop)", TouchMode::off}}, accent);
    separator_row();

    changed |= ToggleRow("HiDPI 1:1 Native Resolution (enable_hidpi)", hidpi_description(sources_.machine),
                         cfg.sober_enable_hidpi, accent);
    bool nvidia = cfg.sober_nvidia_low_latency;
    if (ToggleRow("Force Dedicated NVIDIA GPU + Low-Latency",
                  "__NV_PRIME_RENDER_OFFLOAD=1 \u00b7 __GL_MaxFramesAllowed=1 \u00b7 __GL_SYNC_TO_VBLANK=0", nvidia,
                  accent)) {
      set_nvidia_low_latency(cfg, nvidia);
      changed = true;
    }
    changed |=
        ToggleRow("Use Legacy OpenGL (use_opengl)", opengl_description(sources_.machine), cfg.sober_use_opengl, accent);
    changed |= ToggleRow("Feral GameMode (gamemoderun)",
                         "Sets CPU performance governor & I/O priority while Sober runs", cfg.sober_gamemode, accent);
    changed |= ToggleRow("MangoHud Silent FPS Telemetry (Opt-In)",
                         "Off = zero extra Vulkan layer overhead; On = streams live FPS CSV to AutoSync",
                         cfg.sober_mangohud, accent);
    changed |=
        ToggleRow("Discord Rich Presence + Server Location Popup",
                  "Shows current game on Discord & displays Roblox datacenter popup", cfg.sober_discord_rpc, accent);
    changed |= ToggleRow("Discord Join Button", "Lets friends join your server directly from your Discord profile",
                         cfg.sober_discord_join_btn, accent);
    changed |= ToggleRow("Close Sober on Leave", "Automatically exits Sober when leaving an experience",
                         cfg.sober_close_on_leave, accent);
    changed |=
        ToggleRow("Allow Gamepad / Console UI", "Enables controller access in Sober", cfg.sober_allow_gamepad, accent);
  }
  ImGui::EndChild();
  if (changed) ctx.save();
}

// The FFlag controls drawn under the master switch; disabled while it is off.
bool SoberPage::fflag_controls(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  State& st = *state_;
  const Rgba8 accent = ctx.accent;
  bool changed = false;

  ImGui::PushID("texture");
  text_line("Texture Quality", 13.0f, text_colour(kTextSecondary));
  const std::pair<const char*, std::optional<std::uint8_t>> texture_chips[] = {
      {"3 Ultra", 3}, {"2 High", 2}, {"1 Low", 1}, {"0 Min", 0}, {"Auto", std::nullopt}};
  for (std::size_t i = 0; i < std::size(texture_chips); ++i) {
    if (i > 0) ImGui::SameLine(0.0f, 6.0f);
    const auto& [label, level] = texture_chips[i];
    if (SegmentChip(label, texture_chip_selected(cfg, level), accent, 26.0f).clicked) {
      select_texture_chip(cfg, level);
      changed = true;
    }
  }
  ImGui::PopID();
  space(6.0f);
  changed |= chip_row<std::uint8_t>("MSAA Anti-Aliasing", cfg.sober_msaa_samples,
                                    {{"4x Ultra", 4}, {"2x", 2}, {"1x", 1}, {"Off", 0}}, accent);

  float frm = cfg.sober_frm_level;
  if (SliderRow("FRM Quality & Render Distance Override", frm_level_text(cfg.sober_frm_level), frm, 0.0f, 21.0f, accent,
                1.0f)) {
    const auto level = stored_frm_level(frm);
    changed |= level != cfg.sober_frm_level;
    cfg.sober_frm_level = level;
  }
  float csg = static_cast<float>(cfg.sober_csg_lod);
  if (SliderRow("CSG Geometry LOD Distance", studs_text(cfg.sober_csg_lod), csg, 0.0f, 1000.0f, accent, 25.0f)) {
    const auto lod = stored_distance(csg);
    changed |= lod != cfg.sober_csg_lod;
    cfg.sober_csg_lod = lod;
  }
  float grass = static_cast<float>(cfg.sober_grass_max_dist);
  if (SliderRow("Terrain Grass Distance", grass_distance_text(cfg.sober_grass_max_dist), grass, 0.0f, 1000.0f, accent,
                25.0f)) {
    const auto dist = stored_distance(grass);
    changed |= dist != cfg.sober_grass_max_dist;
    cfg.sober_grass_max_dist = dist;
  }
  space(6.0f);

  ImGui::PushID("toggles");
  const std::pair<const char*, bool*> toggles[] = {{"Reduced Grass Motion", &cfg.sober_grass_reduced_motion},
                                                   {"Pause Voxelizer (Flat)", &cfg.sober_pause_voxelizer},
                                                   {"Gray Skybox", &cfg.sober_sky_gray}};
  for (std::size_t i = 0; i < std::size(toggles); ++i) {
    if (i > 0) ImGui::SameLine(0.0f, 6.0f);
    if (SegmentChip(toggles[i].first, *toggles[i].second, accent, 28.0f).clicked) {
      *toggles[i].second = !*toggles[i].second;
      changed = true;
    }
  }
  ImGui::PopID();
  space(8.0f);

  text_line("Custom Extra FFlags (Optional JSON Object)", 13.0f, text_colour(kTextSecondary));
  ImGui::PushFont(ui_font(13.0f, true));
  const ImVec2 editor_pos = ImGui::GetCursorScreenPos();
  const ImVec2 editor_size(ImGui::GetContentRegionAvail().x, 72.0f);
  {
    const GlassField field("##custom_fflags", ctx.accent);
    if (ImGui::InputTextMultiline("##custom_fflags", &cfg.sober_custom_fflags_json, editor_size)) changed = true;
  }
  if (cfg.sober_custom_fflags_json.empty() && !ImGui::IsItemActive()) {
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    draw_text(ImGui::GetWindowDrawList(), ImVec2(editor_pos.x + pad.x, editor_pos.y + pad.y),
              "{\"FIntDebugForceMSAASamples\": 4}", 13.0f, text_colour(kTextMuted), true);
  }
  ImGui::PopFont();
  const sober::LoadedAllowlist& list = allowlist(st);
  if (st.fflags_checked_text != cfg.sober_custom_fflags_json) {
    st.fflags_check = sober::check_custom_fflags(cfg.sober_custom_fflags_json, list.list);
    st.fflags_checked_text = cfg.sober_custom_fflags_json;
  }
  if (st.fflags_check) {
    wrapped_text(st.fflags_check->message, 12.0f, text_colour(fflags_tone_colour(st.fflags_check->tone)));
  }
  wrapped_text(allowlist_line(list), 11.5f, text_colour(list.problem ? kWarning : kTextMuted));
  return changed;
}

void SoberPage::quality_right(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  bool changed = false;
  // The action row and its status stay at the bottom; the controls above
  // scroll when they do not fit.
  const bool running = sources_.telemetry.running;
  // The flatpak note is one more line under the status: room for it too.
  const bool note = sober::flatpak_status_note(*sources_.status).has_value();
  const float bottom_h = 38.0f + 62.0f + (running ? 40.0f : 0.0f) + (note ? 18.0f : 0.0f);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (ImGui::BeginChild("##sober_fflags", ImVec2(avail.x, std::max(avail.y - bottom_h, 120.0f)), false,
                        ImGuiWindowFlags_NoBackground)) {
    SectionTitle("Verified Allowlisted Rendering FFlags");
    Caption("Only official Roblox-allowlisted flags are emitted (zero unsafe workarounds).");
    space(6.0f);
    changed |= ToggleRow("Enable Allowlisted Graphics FFlags",
                         "Forces desktop-grade textures, MSAA, render level & geometry LOD", cfg.sober_fflags_enabled,
                         ctx.accent);
    space(6.0f);
    ImGui::BeginDisabled(!cfg.sober_fflags_enabled);
    changed |= fflag_controls(ctx);
    ImGui::EndDisabled();
  }
  ImGui::EndChild();
  if (changed) ctx.save();

  space(6.0f);
  if (running) {
    wrapped_text(
        "Sober is currently running \u2014 click 'Kill & Apply' so Sober doesn't overwrite FramerateCap on exit.",
        12.5f, kWarning);
    space(4.0f);
  }
  const float row = ImGui::GetContentRegionAvail().x - 16.0f;
  const bool busy = sober_busy(ctx);
  ImGui::BeginDisabled(busy);
  if (AccentButton(busy_label("Apply & Backup", busy), Glyph::check, ctx.accent, 0.36f * row, 38.0f).clicked)
    apply(ctx);
  ImGui::SameLine(0.0f, 8.0f);
  // Ends a running game before it writes: asks once first.
  if (ConfirmGhostButton("kill_apply", "Kill & Apply", Glyph::stop, 0.34f * row, 38.0f, platform::now_ns())) {
    kill_and_apply(ctx);
  }
  ImGui::SameLine(0.0f, 8.0f);
  {
    const DisabledWhy why(restore_blocker(sober::has_sober_backups(sources_.paths)));
    if (GhostButton(sober::restore_button_label(sources_.paths), Glyph::reset, 0.3f * row, 38.0f).clicked) restore(ctx);
  }
  ImGui::EndDisabled();
  space(6.0f);
  status_line();
}

void SoberPage::launch(const PageContext& ctx, const std::string& link) {
  // The launch runs the keeper's pre-bind first (up to 0.7 s) and starts
  // flatpak: both off the GUI thread. Its pre-bind status reaches the engine
  // when the launch ends.
  auto prebind = std::make_shared<std::optional<engine::PrebindStatus>>();
  (void)ctx.jobs.submit(JobKind::sober_action,
                        [state = state_, engine = sources_.engine, prebind, seam = state_->prebind,
                         paths = sources_.paths, config = ctx.config, link]() -> BackgroundJobs::Finish {
                          sober::PrebindStep step;
                          if (seam || engine) {
                            step = [&] {
                              *prebind = seam ? seam() : engine->ensure_keeper();
                              return (*prebind)->message;
                            };
                          }
                          auto launched = sober::launch_sober(
                              paths, config, link.empty() ? std::nullopt : std::optional<std::string_view>(link), step);
                          return [state, engine, prebind, launched = std::move(launched)]() {
                            if (*prebind && engine) engine->set_prebind(**prebind, platform::now_ns());
                            if (launched) {
                              set_status(*state, join_notices(*launched), kSuccess);
                            } else {
                              set_status(*state, launched.error(), kError);
                            }
                          };
                        });
}

void SoberPage::apply(const PageContext& ctx) {
  run_action(ctx, [paths = sources_.paths, config = ctx.config]() -> std::expected<std::string, std::string> {
    auto applied = sober::apply_sober_config(paths, config);
    if (!applied) return std::unexpected(applied.error());
    return join_notices(*applied);
  });
}

void SoberPage::kill_and_apply(const PageContext& ctx) {
  run_action(ctx, [paths = sources_.paths, config = ctx.config] { return sober::kill_and_apply(paths, config); });
}

void SoberPage::restore(const PageContext& ctx) {
  run_action(ctx, [paths = sources_.paths]() -> std::expected<std::string, std::string> {
    auto restored = sober::restore_sober_backups(paths);
    if (!restored) return std::unexpected(restored.error());
    return join_notices(*restored);
  });
}

void SoberPage::pin(const PageContext& ctx) {
  State& st = *state_;
  auto pinned = sober::pin_game(ctx.config, st.pin_name, st.pin_place);
  if (!pinned) {
    set_status(*state_, pinned.error(), kWarning);
  } else if (*pinned) {
    ctx.save();
  }
}

void SoberPage::left_column(const PageContext& ctx) {
  shown_ == SoberSubpage::quality ? quality_left(ctx) : launcher_left(ctx);
}

void SoberPage::right_column(const PageContext& ctx) {
  shown_ == SoberSubpage::quality ? quality_right(ctx) : launcher_right(ctx);
}

}  // namespace kv::ui
