#pragma once
// Text faces of the GUI. Dear ImGui 1.86 rasterises fonts into fixed-size
// atlases, so every face is registered at each size the pages use and a
// request picks the nearest one.

#include <imgui.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/widgets/font_handles.h"

namespace kv::ui {

inline constexpr std::string_view kSansFamilies[] = {"Plus Jakarta Sans", "Fira Sans", "Cantarell", "Noto Sans",
                                                     "DejaVu Sans"};
inline constexpr std::string_view kMonoFamilies[] = {"JetBrains Mono", "Fira Code", "DejaVu Sans Mono",
                                                     "Liberation Mono"};

// Whether an fc-match answer may be used: at least 4 bytes, not an Inter face,
// and a .ttf or .otf file (case-insensitive).
[[nodiscard]] bool font_candidate_acceptable(std::string_view path);

// The lookups below ask fontconfig, one fc-match run at a time, each given at
// most 5 s and none started after `deadline` (a font cache rebuilt at the
// first start, or a wedged fc-match, must not keep the window from opening;
// the toolkit's font stands in for what was not found).
using FontDeadline = std::chrono::steady_clock::time_point;

// The first family whose fc-match file is acceptable and readable: its bytes.
[[nodiscard]] std::optional<std::string> find_font_data(std::span<const std::string_view> families,
                                                        FontDeadline deadline = FontDeadline::max());

// A face that supplies the glyphs of one script the main faces lack (a
// pinned game's or a server's name in Cyrillic, Japanese, ...).
struct FallbackFace {
  std::string script;  // fontconfig language, e.g. "ja"
  std::string path;
  int index = 0;  // face within a collection (.ttc)
  std::string data;
};

// The scripts beyond Latin the GUI can draw, as fontconfig languages.
inline constexpr std::string_view kFallbackScripts[] = {"ru", "el", "ja", "zh-cn", "th"};

// An answer of `fc-match --format=%{file}\n%{index}\n%{lang}` for `lang`:
// the file and face index when the font it names covers that language and is
// a TrueType/OpenType file or collection; none otherwise (fc-match answers
// with some font even when no font covers the language).
[[nodiscard]] std::optional<std::pair<std::string, int>> fallback_match(std::string_view answer, std::string_view lang);

// One readable face per script that some installed font covers.
[[nodiscard]] std::vector<FallbackFace> find_fallback_faces(
    std::span<const std::string_view> scripts = kFallbackScripts, FontDeadline deadline = FontDeadline::max());

// Adds both families at every size in use to the atlas and makes them the
// ones ui_font() (ui/widgets/font_handles.h) returns. Behind each found face
// come the fallback faces (at the sizes names are drawn in) and the toolkit's
// own font; where a face is missing the toolkit's font stands in for it.
void register_fonts(ImFontAtlas& atlas, const std::optional<std::string>& sans, const std::optional<std::string>& mono,
                    const std::vector<FallbackFace>& fallbacks = {});

}  // namespace kv::ui
