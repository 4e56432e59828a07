#include "ui/app/fonts.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/widgets/font_handles.h"

namespace kv::ui {

namespace {

// Every text size the pages ask for, per family.
constexpr float kSansSizes[] = {11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 15.0f, 16.0f, 16.5f, 22.0f, 34.0f};
constexpr float kMonoSizes[] = {11.5f, 12.0f, 12.5f, 13.5f, 22.0f, 52.0f};

// Latin-1 and Latin Extended, Greek, Cyrillic and general punctuation (the
// texts use "·", "µ" and "—"; names use the rest).
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2010, 0x205E, 0};

// Fallback faces are merged into the sizes names and body text are drawn in;
// the large display sizes keep to the main face (a CJK face at every size
// would make the atlas many times larger).
constexpr float kMaxFallbackSize = 16.5f;

ImFontConfig face_config(float size) {
  ImFontConfig cfg;
  cfg.SizePixels = size;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = false;
  return cfg;
}

// The atlas keeps the returned pointer and reads it when it is built, hence the static Greek
// table. Null means the script has no ranges here, and merge_fallbacks() skips such a face.
const ImWchar* script_ranges(ImFontAtlas& atlas, std::string_view script) {
  static constexpr ImWchar kGreek[] = {0x0370, 0x03FF, 0x1F00, 0x1FFF, 0};
  if (script == "ru") return atlas.GetGlyphRangesCyrillic();
  if (script == "el") return kGreek;
  if (script == "ja") return atlas.GetGlyphRangesJapanese();
  if (script == "zh-cn") return atlas.GetGlyphRangesChineseSimplifiedCommon();
  if (script == "th") return atlas.GetGlyphRangesThai();
  return nullptr;
}

// The bytes of every fallback face, shared by all sizes and kept for the
// life of the program: the atlas reads them at every rebuild.
std::vector<std::unique_ptr<std::string>>& fallback_storage() {
  static std::vector<std::unique_ptr<std::string>> storage;
  return storage;
}

// `faces` and `bytes` run in parallel: entry i of one belongs to entry i of the other. Merge mode
// adds glyphs to the font added last, so this must directly follow the main face of the same size.
void merge_fallbacks(ImFontAtlas& atlas, float size, const std::vector<const FallbackFace*>& faces,
                     const std::vector<std::string*>& bytes) {
  if (size > kMaxFallbackSize) return;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const ImWchar* ranges = script_ranges(atlas, faces[i]->script);
    if (ranges == nullptr) continue;
    ImFontConfig cfg = face_config(size);
    // One horizontal sample instead of two makes these glyphs take about half the width in the
    // atlas.
    cfg.OversampleH = 1;
    cfg.MergeMode = true;
    cfg.FontNo = faces[i]->index;
    // The same bytes serve several sizes, so the atlas must not free them.
    cfg.FontDataOwnedByAtlas = false;
    std::snprintf(cfg.Name, sizeof cfg.Name, "kv_%s %.1f", faces[i]->script.c_str(), size);
    atlas.AddFontFromMemoryTTF(bytes[i]->data(), static_cast<int>(bytes[i]->size()), size, &cfg, ranges);
  }
}

ImFont* add_face(ImFontAtlas& atlas, const std::optional<std::string>& data, float size, const char* name,
                 const std::vector<const FallbackFace*>& faces, const std::vector<std::string*>& bytes) {
  ImFontConfig cfg = face_config(size);
  // Without a main face the toolkit's font is used alone, with no fallback faces merged in.
  if (!data) return atlas.AddFontDefault(&cfg);
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, size);
  // The atlas frees the bytes it owns, so each size gets its own copy.
  void* copy = IM_ALLOC(data->size());
  std::memcpy(copy, data->data(), data->size());
  cfg.FontDataOwnedByAtlas = true;
  ImFont* font = atlas.AddFontFromMemoryTTF(copy, static_cast<int>(data->size()), size, &cfg, kGlyphRanges);
  merge_fallbacks(atlas, size, faces, bytes);
  // Last, the toolkit's own font for whatever the faces above lack.
  ImFontConfig toolkit = face_config(size);
  // When merging, a glyph that is already there stays, so the order of the calls sets the
  // priority: main face, fallbacks in list order, then this font.
  toolkit.MergeMode = true;
  atlas.AddFontDefault(&toolkit);
  return font;
}

}  // namespace

bool font_candidate_acceptable(std::string_view path) {
  if (path.size() < 4) return false;
  const std::string lower = platform::ascii_lower(path);
  if (lower.find("inter") != std::string::npos) return false;
  // Collections (.ttc) are refused, since find_font_data() passes on bytes without a face index.
  return lower.ends_with(".ttf") || lower.ends_with(".otf");
}

namespace {
// fc-match's answer, none when it failed, passed its time or would start
// after `deadline`.
std::optional<std::string> ask_fontconfig(const std::string& format, const std::string& pattern,
                                          FontDeadline deadline) {
  constexpr std::chrono::milliseconds kPerRun{5000};
  // A run gets the smaller of 5 s and the time left: 5 s with 20 s to go, 3 s with 3 s to go.
  // Rounding up keeps a rest below one millisecond from becoming a time-out of zero.
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  platform::RunOptions opts;
  opts.capture_stdout = true;
  opts.timeout = std::min(kPerRun, std::chrono::ceil<std::chrono::milliseconds>(left));
  auto run = platform::run_process({"fc-match", "--format=" + format, pattern}, opts);
  if (!run || !run->status.success()) return std::nullopt;
  return platform::utf8_lossy(run->out);
}
}  // namespace

// A family with no answer, an unacceptable path or an unreadable file gives way to the next. Past
// the deadline the remaining families fail at once without starting a process.
std::optional<std::string> find_font_data(std::span<const std::string_view> families, FontDeadline deadline) {
  for (std::string_view family : families) {
    const auto answer = ask_fontconfig("%{file}", std::string(family), deadline);
    if (!answer) continue;
    const std::string& decoded = *answer;
    const std::string path(platform::trim(decoded));
    if (!font_candidate_acceptable(path)) continue;
    if (auto bytes = platform::read_file(path)) return std::move(*bytes);
  }
  return std::nullopt;
}

// For "ja", the answer "/f/a.ttc\n2\nen|ja\n" gives the path "/f/a.ttc" and index 2.
std::optional<std::pair<std::string, int>> fallback_match(std::string_view answer, std::string_view lang) {
  std::vector<std::string_view> lines;
  // `start` may equal the size, so an empty line after the last newline still counts as a line.
  // Text beyond the third line is ignored.
  for (std::size_t start = 0; lines.size() < 3 && start <= answer.size();) {
    const std::size_t end = std::min(answer.find('\n', start), answer.size());
    lines.push_back(answer.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3) return std::nullopt;
  const std::string path(platform::trim(lines[0]));
  const std::string lower = platform::ascii_lower(path);
  if (!lower.ends_with(".ttf") && !lower.ends_with(".otf") && !lower.ends_with(".ttc")) return std::nullopt;
  int index = 0;
  const std::string_view index_text = platform::trim(lines[1]);
  // Empty, non-numeric or overflowing text fails in from_chars, and a number outside 0 to 255 is
  // refused as well.
  if (std::from_chars(index_text.data(), index_text.data() + index_text.size(), index).ec != std::errc{} || index < 0 ||
      index > 255)
    return std::nullopt;
  std::string_view langs = platform::trim(lines[2]);
  // Whole entries are compared, so "zh" does not match "zh-cn". With "en|ja", the first pass drops
  // "en|" and the second compares "ja"; the last entry has no bar and ends the walk.
  while (!langs.empty()) {
    const std::size_t bar = langs.find('|');
    if (langs.substr(0, bar) == lang) return std::pair{path, index};
    if (bar == std::string_view::npos) break;
    langs.remove_prefix(bar + 1);
  }
  return std::nullopt;
}

std::vector<FallbackFace> find_fallback_faces(std::span<const std::string_view> scripts, FontDeadline deadline) {
  std::vector<FallbackFace> faces;
  for (std::string_view script : scripts) {
    // The doubled backslashes send a literal \n to fc-match, whose format syntax turns it into the
    // line break that fallback_match() splits on.
    const auto answer =
        ask_fontconfig("%{file}\\n%{index}\\n%{lang}\\n", "sans-serif:lang=" + std::string(script), deadline);
    if (!answer) continue;
    const auto match = fallback_match(*answer, script);
    if (!match) continue;
    FallbackFace face{std::string(script), match->first, match->second, {}};
    // Several scripts often come from one file: read it once.
    for (const FallbackFace& f : faces)
      if (f.path == face.path && !f.data.empty()) face.data = f.data;
    if (face.data.empty()) {
      auto bytes = platform::read_file(face.path);
      if (!bytes) continue;
      face.data = std::move(*bytes);
    }
    faces.push_back(std::move(face));
  }
  return faces;
}

void register_fonts(ImFontAtlas& atlas, const std::optional<std::string>& sans, const std::optional<std::string>& mono,
                    const std::vector<FallbackFace>& fallbacks) {
  std::vector<const FallbackFace*> faces;
  std::vector<std::string*> bytes;
  for (const FallbackFace& f : fallbacks) {
    if (f.data.empty()) continue;
    faces.push_back(&f);
    fallback_storage().push_back(std::make_unique<std::string>(f.data));
    bytes.push_back(fallback_storage().back().get());
  }
  std::vector<SizedFont> sans_fonts, mono_fonts;
  for (float s : kSansSizes) sans_fonts.push_back({s, add_face(atlas, sans, s, "kv_sans", faces, bytes)});
  for (float s : kMonoSizes) mono_fonts.push_back({s, add_face(atlas, mono, s, "kv_mono", faces, bytes)});
  set_ui_fonts(std::move(sans_fonts), std::move(mono_fonts));
}

}  // namespace kv::ui
