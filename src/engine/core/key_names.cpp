#include "engine/core/key_names.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.h"

namespace kv::engine {

const std::array<KeyNameRow, 90> kKeyNameTable{{
    {"esc", 1},
    {"1", 2},
    {"2", 3},
    {"3", 4},
    {"4", 5},
    {"5", 6},
    {"6", 7},
    {"7", 8},
    {"8", 9},
    {"9", 10},
    {"0", 11},
    {"minus", 12},
    {"equal", 13},
    {"backspace", 14},
    {"tab", 15},
    {"q", 16},
    {"w", 17},
    {"e", 18},
    {"r", 19},
    {"t", 20},
    {"y", 21},
    {"u", 22},
    {"i", 23},
    {"o", 24},
    {"p", 25},
    {"leftbrace", 26},
    {"rightbrace", 27},
    {"enter", 28},
    {"leftctrl", 29},
    {"a", 30},
    {"s", 31},
    {"d", 32},
    {"f", 33},
    {"g", 34},
    {"h", 35},
    {"j", 36},
    {"k", 37},
    {"l", 38},
    {"semicolon", 39},
    {"apostrophe", 40},
    {"grave", 41},
    {"leftshift", 42},
    {"backslash", 43},
    {"z", 44},
    {"x", 45},
    {"c", 46},
    {"v", 47},
    {"b", 48},
    {"n", 49},
    {"m", 50},
    {"comma", 51},
    {"dot", 52},
    {"slash", 53},
    {"rightshift", 54},
    {"leftalt", 56},
    {"space", 57},
    {"capslock", 58},
    {"f1", 59},
    {"f2", 60},
    {"f3", 61},
    {"f4", 62},
    {"f5", 63},
    {"f6", 64},
    {"f7", 65},
    {"f8", 66},
    {"f9", 67},
    {"f10", 68},
    {"f11", 87},
    {"f12", 88},
    {"rightctrl", 97},
    {"rightalt", 100},
    {"home", 102},
    {"up", 103},
    {"pageup", 104},
    {"left", 105},
    {"right", 106},
    {"end", 107},
    {"down", 108},
    {"pagedown", 109},
    {"insert", 110},
    {"delete", 111},
    {"pause", 119},
    {"btn_left", 272},
    {"btn_right", 273},
    {"btn_middle", 274},
    {"btn_side", 275},
    {"btn_extra", 276},
    {"btn_forward", 277},
    {"btn_back", 278},
    {"btn_task", 279},
}};

namespace {

struct Alias {
  std::string_view name;
  std::uint16_t code;
};

constexpr std::array<Alias, 22> kAliases{{
    {"mouse1", 272}, {"lmb", 272}, {"left_click", 272},   {"mouse2", 273}, {"rmb", 273},  {"right_click", 273},
    {"mouse3", 274}, {"mmb", 274}, {"middle_click", 274}, {"mouse4", 275}, {"mb4", 275},  {"side", 275},
    {"mouse5", 276}, {"mb5", 276}, {"extra", 276},        {"ctrl", 29},    {"lctrl", 29}, {"shift", 42},
    {"lshift", 42},  {"alt", 56},  {"lalt", 56},          {"escape", 1},
}};

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at s[i] (the text is assumed well formed; a bad
// byte decodes as itself, which is never white space above 0x7F here).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(s, i, len))) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: step back to the start of the last sequence each time.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t len = 1;
    const char32_t cp = decode_at(s, start, len);
    if (start + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::optional<std::uint16_t> parse_code_number(std::string_view s) noexcept {
  if (s == "+" || s == "-") return std::nullopt;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  if (value == 0 || value > kKeyMax) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::span<const std::uint16_t> keyboard_key_codes() noexcept {
  static const std::vector<std::uint16_t> codes = [] {
    std::vector<std::uint16_t> out;
    for (const KeyNameRow& row : kKeyNameTable)
      if (!is_mouse_button(row.code)) out.push_back(row.code);
    std::ranges::sort(out);
    return out;
  }();
  return codes;
}

std::optional<KeyBinding> parse_key_name(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  if ((trimmed.size() == 3 && platform::ascii_lower(trimmed) == "off") ||
      (trimmed.size() == 4 && platform::ascii_lower(trimmed) == "none")) {
    return std::nullopt;
  }
  const std::string lower = platform::ascii_lower(trimmed);
  std::string_view short_form = lower;
  if (lower.size() >= 4 && lower.starts_with("key_")) short_form.remove_prefix(4);

  for (const Alias& a : kAliases) {
    if (a.name == short_form) return KeyBinding{a.code};
  }
  for (const KeyNameRow& row : kKeyNameTable) {
    if (row.name == short_form || row.name == lower) return KeyBinding{row.code};
  }
  if (auto code = parse_code_number(short_form)) return KeyBinding{*code};
  return std::nullopt;
}

std::uint16_t key_code_or(std::string_view text, std::uint16_t fallback) {
  const auto b = parse_key_name(text);
  return b ? b->code : fallback;
}

}  // namespace kv::engine
