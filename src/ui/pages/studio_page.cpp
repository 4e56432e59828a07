#include "ui/pages/studio_page.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "ui/media/media_import.h"
#include "ui/pages/studio_rules.h"
#include "ui/widgets/font_handles.h"
#include "ui/widgets/glass_style.h"
#include "ui/widgets/toolkit_compat.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {

namespace {

constexpr const char* kColumns[] = {"##studio_left", "##studio_right"};

// A row's leading label, vertically centred on a row `height` tall.
void row_label(std::string_view text, float height) {
  const ImVec2 sz = text_size(text, 13.0f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Reserves the label's space as a layout item, so that the caller's SameLine() puts the first
  // swatch to its right; the text itself is painted separately.
  ImGui::Dummy(ImVec2(sz.x, height));
  draw_text(ImGui::GetWindowDrawList(), ImVec2(pos.x, pos.y + (height - sz.y) * 0.5f), text, 13.0f, kTextSecondary);
}

bool swatch(const char* id, float box, float radius, Rgba8 fill, bool ring, float ring_radius, float ring_width,
            std::string_view tooltip) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = compat::invisible_button(id, ImVec2(box, box));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(pos.x + box * 0.5f, pos.y + box * 0.5f);
  dl->AddCircleFilled(c, radius, to_imu32(fill));
  if (ring) dl->AddCircle(c, ring_radius, to_imu32(kTextPrimary), 0, ring_width);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(tooltip.size()), tooltip.data());
  return clicked;
}

}  // namespace

StudioPage::StudioPage(Sources sources) : TwoColumnPage(kColumns), sources_(sources) {}

void StudioPage::reset_to_atmospheric(const PageContext& ctx) {
  clear_media(sources_.media);
  sources_.media.luma = 0.14f;
  sources_.frame.reset();
  ctx.config.bg_kind = config::BgKind::atmospheric;
  ctx.config.bg_path.clear();
}

// Returns true when a click selected this row.
bool StudioPage::gallery_row(const PageContext& ctx, std::size_t index, const std::string& entry, bool& remove) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::PushID(static_cast<int>(index));
  const float width = std::max(ImGui::GetContentRegionAvail().x - 38.0f, 40.0f);
  const ImVec2 pos = w->DC.CursorPos;
  const bool clicked = compat::invisible_button("##entry", ImVec2(width, 38.0f));
  const bool hovered = ImGui::IsItemHovered();
  const bool current = is_current_background(entry, ctx.config);
  const Rgba8 fill = current ? with_alpha(ctx.accent, 44) : rgb(255, 255, 255, hovered ? 26 : 12);
  ImDrawList* dl = w->DrawList;
  const ImVec2 max(pos.x + width, pos.y + 38.0f);
  dl->AddRectFilled(pos, max, to_imu32(fill), 12.0f);
  const std::string name = gallery_display_name(entry);
  const std::string_view tag = is_video(entry) ? "VIDEO" : "IMAGE";
  const ImVec2 tag_sz = text_size(tag, 11.5f, true);
  const ImVec2 name_sz = text_size(name, 13.5f);
  const float cy = pos.y + 19.0f;
  dl->PushClipRect(pos, ImVec2(max.x - tag_sz.x - 20.0f, max.y), true);
  draw_text(dl, ImVec2(pos.x + 12.0f, cy - name_sz.y * 0.5f), name, 13.5f, kTextPrimary);
  dl->PopClipRect();
  draw_text(dl, ImVec2(max.x - 12.0f - tag_sz.x, cy - tag_sz.y * 0.5f), tag, 11.5f, current ? ctx.accent : kTextMuted,
            true);
  ImGui::SameLine(0.0f, 8.0f);
  ImGui::SetCursorScreenPos(ImVec2(max.x + 8.0f, pos.y + 4.0f));
  remove = IconButton("##remove", Glyph::trash, true, 30.0f).clicked;
  ImGui::SetCursorScreenPos(ImVec2(pos.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  return clicked;
}

// Shows what an import's job staged: the background changes and is saved,
// or the page says why not. The frame shown stays until the new media has one.
void StudioPage::finish_import(const PageContext& ctx, StagedImport& staged,
                               const std::function<std::string(config::BgKind)>& success_text) {
  auto imported = adopt_import(std::move(staged), sources_.media, ctx.config);
  if (imported) {
    ctx.save();
    sources_.status = MediaStatus{success_text(*imported), kSuccess};
    if (auto f = next_frame(sources_.media)) sources_.frame = std::move(f);
  } else {
    sources_.status = MediaStatus{imported.error(), kError};
  }
}

// The file's checks, copy and decode run on a job; the result replaces the
// background when it ends. A file dropped while one is being imported waits
// for it (the latest such drop only).
void StudioPage::import_dropped(const PageContext& ctx, std::string path) {
  // The finish step runs inside ctx.jobs.collect(), while the shell that
  // owns this page, its background and the jobs is there.
  const bool started = ctx.jobs.submit(
      JobKind::media_import,
      [this, ctx, path, settings = import_settings(sources_.media, ctx.config)]() -> BackgroundJobs::Finish {
        // Held by a shared pointer: a finish step must be copyable, the staged media is not.
        auto staged = std::make_shared<StagedImport>(stage_import(path, settings));
        return [this, ctx, staged, name = std::filesystem::path(path).filename().string()] {
          finish_import(ctx, *staged, [&name](config::BgKind kind) {
            return std::string("Loaded ") + (kind == config::BgKind::video ? "video" : "image") +
                   " background: " + name;
          });
          if (state_.queued_drop) {
            std::string next = std::move(*state_.queued_drop);
            state_.queued_drop.reset();
            import_dropped(ctx, std::move(next));
          }
        };
      });
  if (!started) state_.queued_drop = std::move(path);
}

// The dialog and the picked file's checks, copy and decode run on a worker;
// the result replaces the background here when it ends.
void StudioPage::browse(const PageContext& ctx) {
  // The finish step runs inside ctx.jobs.collect(), while the shell that
  // owns this page, its background and the jobs is there.
  (void)ctx.jobs.submit(JobKind::file_picker,
                        [this, ctx, pick = state_.pick,
                         settings = import_settings(sources_.media, ctx.config)]() -> BackgroundJobs::Finish {
                          auto picked = pick();
                          if (!picked) return nullptr;
                          // Held by a shared pointer: a finish step must be copyable, the staged media is not.
                          auto staged = std::make_shared<StagedImport>(stage_import(*picked, settings));
                          return [this, ctx, staged] {
                            finish_import(ctx, *staged, [](config::BgKind kind) {
                              return std::string("Activated ") +
                                     (kind == config::BgKind::video ? "looping video" : "image") + " background.";
                            });
                          };
                        });
}

void StudioPage::left_column(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  MediaState& media = sources_.media;
  std::optional<MediaStatus>& media_status = sources_.status;
  SectionTitle("Background Media Studio");
  Caption("Drop any PNG, JPG, WEBP, GIF, MP4, WEBM, MKV, or MOV file anywhere onto this window.");
  space(10.0f);

  const float w = ImGui::GetContentRegionAvail().x;
  const bool picking = ctx.jobs.busy(JobKind::file_picker);
  ImGui::BeginDisabled(picking);
  const bool browse_clicked =
      AccentButton(busy_label("Browse Image or Video", picking), Glyph::upload, ctx.accent, 0.6f * w, 42.0f).clicked;
  ImGui::EndDisabled();
  if (browse_clicked) browse(ctx);
  ImGui::SameLine(0.0f, 10.0f);
  if (GhostButton("Reset Atmospheric", Glyph::reset, 0.4f * w - 10.0f, 42.0f).clicked) {
    reset_to_atmospheric(ctx);
    ctx.save();
    media_status = MediaStatus{"Restored atmospheric ocean-mist glass canvas.", kSuccess};
  }

  if (media_status) {
    space(6.0f);
    ImGui::PushFont(ui_font(12.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(media_status->colour)));
    ImGui::TextWrapped("%s", media_status->text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  (void)note_video_failure(media);
  if (media.error) {
    ImGui::PushFont(ui_font(12.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(kError)));
    ImGui::TextWrapped("%s", media.error->c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }

  if (cfg.bg_kind == config::BgKind::video) {
    separator_row();
    const bool paused = cfg.video_paused;
    ImGui::BeginGroup();
    if (GhostButton(paused ? "Resume Video" : "Pause Video", paused ? Glyph::play : Glyph::pause, 146.0f, 32.0f)
            .clicked) {
      cfg.video_paused = !cfg.video_paused;
      if (media.video_running()) set_video_controls(media, cfg.video_paused, cfg.video_speed);
      ctx.save();
    }
    ImGui::EndGroup();
    ImGui::SameLine(0.0f, 10.0f);
    ImGui::BeginGroup();
    float speed = cfg.video_speed;
    if (SliderRow("Playback Speed", factor_text(cfg.video_speed), speed, 0.25f, 2.0f, ctx.accent, 0.05f)) {
      cfg.video_speed = round_playback_speed(speed);
      if (media.video_running()) set_video_controls(media, cfg.video_paused, cfg.video_speed);
      ctx.save();
    }
    ImGui::EndGroup();
  }

  separator_row();
  text_line("Saved Media Gallery", 14.0f, kTextPrimary);
  space(6.0f);

  std::optional<std::size_t> select, remove;
  const float list_h = std::max(ImGui::GetContentRegionAvail().y - 12.0f, 180.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 6.0f));
  if (ImGui::BeginChild("##gallery", ImVec2(ImGui::GetContentRegionAvail().x, list_h), false,
                        ImGuiWindowFlags_NoBackground)) {
    if (cfg.bg_gallery.empty()) {
      space(14.0f);
      ImGui::PushFont(ui_font(13.0f));
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(to_imu32(kTextMuted)));
      ImGui::TextWrapped(
          "No custom wallpapers added yet. Drag an image, GIF, or looping MP4/WEBM video onto the window to save it "
          "here.");
      ImGui::PopStyleColor();
      ImGui::PopFont();
    }
    for (std::size_t i = 0; i < cfg.bg_gallery.size(); ++i) {
      bool rm = false;
      if (gallery_row(ctx, i, cfg.bg_gallery[i], rm) && !select && !remove) select = i;
      if (rm && !select && !remove) remove = i;
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();

  if (select && *select < cfg.bg_gallery.size()) {
    const std::string path = cfg.bg_gallery[*select];
    auto loaded = load_media(media, path, cfg.video_paused, cfg.video_speed);
    if (loaded) {
      sources_.frame = next_frame(media);
      cfg.bg_kind = *loaded;
      cfg.bg_path = path;
      ctx.save();
    } else {
      media_status = MediaStatus{loaded.error(), kError};
    }
  } else if (remove && *remove < cfg.bg_gallery.size()) {
    const std::string path = cfg.bg_gallery[*remove];
    cfg.bg_gallery.erase(cfg.bg_gallery.begin() + static_cast<std::ptrdiff_t>(*remove));
    if (path == cfg.bg_path) reset_to_atmospheric(ctx);
    ctx.save();
  }
}

void StudioPage::right_column(const PageContext& ctx) {
  config::AppConfig& cfg = ctx.config;
  if (!state_.accent_text) state_.accent_text = cfg.accent_hex;
  // A theme or accent picked here shows on the rest of the column at once.
  const auto live_accent = [&cfg] { return from_rgb(config::parse_hex_rgb(cfg.accent_hex)); };
  SectionTitle("Zizero Verav UI & Themes");
  space(6.0f);
  bool changed = false;
  if (ImGui::BeginChild("##studio_right", ImVec2(ImGui::GetContentRegionAvail().x, ImGui::GetContentRegionAvail().y),
                        false, ImGuiWindowFlags_NoBackground)) {
    // Theme chips, wrapping.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, 6.0f));
    const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    for (std::size_t i = 0; i < kThemePresets.size(); ++i) {
      const ThemePreset& p = kThemePresets[i];
      if (i > 0) chip_row_next(p.label, right_edge);
      if (SegmentChip(p.label, cfg.glass_theme == p.theme, live_accent(), 28.0f).clicked) {
        apply_theme_preset(cfg, p);
        state_.accent_text = cfg.accent_hex;
        apply_glass_style(cfg.accent_hex);
        changed = true;
      }
    }
    ImGui::PopStyleVar();
    separator_row();

    const Rgba8 accent = live_accent();
    changed |= SliderRow("Backdrop Frost Blur", px_text(cfg.glass_blur), cfg.glass_blur, 0.0f, 36.0f, accent);
    changed |=
        SliderRow("Glass Scrim Opacity", percent_text(cfg.glass_opacity), cfg.glass_opacity, 0.18f, 0.85f, accent);
    changed |= SliderRow("Background Dimming", percent_text(cfg.bg_dim), cfg.bg_dim, 0.0f, 0.75f, accent);
    changed |=
        SliderRow("Specular Fresnel Rim", factor_text(cfg.glass_rim_boost), cfg.glass_rim_boost, 0.0f, 1.8f, accent);
    if (SliderRow("Window Outer Corners", px_text(cfg.outer_radius), cfg.outer_radius, 0.0f, 34.0f, accent, 1.0f)) {
      cfg.outer_radius = std::round(cfg.outer_radius);
      changed = true;
    }
    if (SliderRow("Glass Panel Corners", px_text(cfg.panel_radius), cfg.panel_radius, 8.0f, 28.0f, accent, 1.0f)) {
      cfg.panel_radius = std::round(cfg.panel_radius);
      changed = true;
    }
    separator_row();

    // Tint row.
    row_label("Glass Tint", 24.0f);
    for (std::size_t i = 0; i < kTintPresets.size(); ++i) {
      const TintPreset& t = kTintPresets[i];
      ImGui::SameLine(0.0f, 8.0f);
      ImGui::PushID(static_cast<int>(i));
      const Rgba8 fill = brighten(from_rgb(t.tint), 26, 28, 34);
      if (swatch("##tint", 24.0f, 9.5f, fill, t.tint == cfg.glass_tint_rgb, 11.5f, 1.8f, t.label)) {
        cfg.glass_tint_rgb = t.tint;
        changed = true;
      }
      ImGui::PopID();
    }
    space(4.0f);

    // Accent row.
    row_label("Accent", 26.0f);
    for (std::size_t i = 0; i < kAccentPresets.size(); ++i) {
      const AccentPreset& a = kAccentPresets[i];
      ImGui::SameLine(0.0f, 8.0f);
      ImGui::PushID(static_cast<int>(100 + i));
      if (swatch("##accent", 26.0f, 10.5f, from_rgb(config::parse_hex_rgb(a.hex)), a.hex == cfg.accent_hex, 12.5f, 2.0f,
                 a.label)) {
        cfg.accent_hex = std::string(a.hex);
        state_.accent_text = cfg.accent_hex;
        apply_glass_style(cfg.accent_hex);
        changed = true;
      }
      ImGui::PopID();
    }
    ImGui::SameLine(0.0f, 8.0f);
    const ImVec2 padding(8.0f, (26.0f - ui_font(13.0f)->FontSize) * 0.5f);
    if (CommitField("##accent_hex", *state_.accent_text, 88.0f, padding, live_accent()) && apply_typed_accent(ctx))
      changed = true;
    separator_row();

    changed |= ToggleRow("Frameless Rounded Window Shell", "Applies on next launch (or launch with --native-frame)",
                         cfg.frameless_window, live_accent());
    space(6.0f);
    const ContrastReadout readout = contrast_readout(sources_.media.luma, cfg.glass_opacity, cfg.glass_tint_rgb);
    StatusDot(readout.text, readout.colour);
  }
  ImGui::EndChild();
  if (changed) ctx.save();
}

bool StudioPage::apply_typed_accent(const PageContext& ctx) {
  const std::string& typed = state_.accent_text ? *state_.accent_text : ctx.config.accent_hex;
  if (!config::is_valid_hex_color(typed)) return false;
  if (typed == ctx.config.accent_hex) return false;
  ctx.config.accent_hex = typed;
  apply_glass_style(ctx.config.accent_hex);
  return true;
}

}  // namespace kv::ui
