#pragma once
// Text faces of the GUI. Dear ImGui 1.86 rasterises fonts into fixed-size
// atlases, so every face is registered at each size the pages use and a
// request picks the nearest one.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

namespace kv::ui {

inline constexpr std::string_view kSansFamilies[] = {"Plus Jakarta Sans", "Fira Sans", "Cantarell", "Noto Sans",
                                                     "DejaVu Sans"};
inline constexpr std::string_view kMonoFamilies[] = {"JetBrains Mono", "Fira Code", "DejaVu Sans Mono",
                                                     "Liberation Mono"};

// Whether an fc-match answer may be used: at least 4 bytes, not an Inter face,
// and a .ttf or .otf file (case-insensitive).
[[nodiscard]] bool font_candidate_acceptable(std::string_view path);

// The first family whose fc-match file is acceptable and readable: its bytes.
[[nodiscard]] std::optional<std::string> find_font_data(std::span<const std::string_view> families);

// Adds both families at every size in use to the atlas (the toolkit's own
// font where a face is missing) and makes them the ones ui_font() returns.
void register_fonts(ImFontAtlas& atlas, const std::optional<std::string>& sans, const std::optional<std::string>& mono);

// The registered font nearest to `size` points.
[[nodiscard]] ImFont* ui_font(float size, bool mono = false);

}  // namespace kv::ui
