#include "engine/core/key_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace kv::engine {
namespace {

struct Case {
  std::string text;
  std::optional<std::uint16_t> code;
};

TEST(KeyNames, TableOfNames) {
  const Case cases[] = {
      // no binding
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Off", std::nullopt},
      {" none ", std::nullopt},
      {"NONE", std::nullopt},
      {"offx", std::nullopt},
      {"key_", std::nullopt},
      {"768", std::nullopt},
      {"+0", std::nullopt},
      {"00", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"++5", std::nullopt},
      {"btn_forwardx", std::nullopt},
      // numbers
      {"767", 767},
      {"+1", 1},
      {"57", 57},
      {"+57", 57},
      {"key_57", 57},
      // names, prefixes and case
      {"KEY_SPACE", 57},
      {"key_space", 57},
      {"Space", 57},
      {"\t space \n", 57},
      {"\xC2\xA0space\xE2\x80\x83", 57},  // no-break space and em space trimmed
      {"KEY_LEFTBRACE", 26},
      {"f", 33},
      {"F12", 88},
      {"f11", 87},
      {"pause", 119},
      {"esc", 1},
      // the table comes before numbers: "0" is the 0 key, as "1" is the 1 key
      {"0", 11},
      {"key_0", 11},
      {"1", 2},
      // buttons keep their btn_ prefix
      {"BTN_LEFT", 272},
      {"btn_extra", 276},
      {"BTN_TASK", 279},
      {"key_btn_side", 275},
      // aliases, also after a key_ prefix
      {"Mouse1", 272},
      {"LMB", 272},
      {"left_click", 272},
      {"key_mouse1", 272},
      {"rmb", 273},
      {"mmb", 274},
      {"mb4", 275},
      {"side", 275},
      {"mouse5", 276},
      {"extra", 276},
      {"ctrl", 29},
      {"LShift", 42},
      {"alt", 56},
      {"lalt", 56},
      {"Escape", 1},
  };
  for (const Case& c : cases) {
    const auto got = parse_key_name(c.text);
    if (c.code) {
      ASSERT_TRUE(got.has_value()) << "'" << c.text << "'";
      EXPECT_EQ(got->code, *c.code) << "'" << c.text << "'";
    } else {
      EXPECT_FALSE(got.has_value()) << "'" << c.text << "' gave " << (got ? got->code : 0);
    }
  }
}

TEST(KeyNames, EveryTableRowResolvesToItself) {
  std::set<std::string_view> names;
  for (const KeyNameRow& row : kKeyNameTable) {
    names.insert(row.name);
    const auto got = parse_key_name(row.name);
    ASSERT_TRUE(got) << row.name;
    EXPECT_EQ(got->code, row.code) << row.name;
  }
  EXPECT_EQ(names.size(), kKeyNameTable.size());
}

TEST(KeyNames, MouseButtonRange) {
  for (std::uint16_t code = 1; code <= kKeyMax; ++code) {
    EXPECT_EQ(is_mouse_button(code), code >= 272 && code <= 279) << code;
  }
}

TEST(KeyNames, FallbackForUnbound) {
  EXPECT_EQ(key_code_or("none", kBtnExtra), 276);
  EXPECT_EQ(key_code_or("garbage", kKeyF), 33);
  EXPECT_EQ(key_code_or("g", kKeyF), 34);
}

}  // namespace
}  // namespace kv::engine

namespace kv::engine {
namespace {

// The virtual keyboard carries exactly the keyboard keys of the name table:
// none of the keys the desktop acts on from any keyboard.
TEST(KeyNames, KeyboardCarriesTheNamedKeysOnly) {
  const auto codes = keyboard_key_codes();
  std::set<std::uint16_t> named;
  for (const KeyNameRow& row : kKeyNameTable)
    if (!is_mouse_button(row.code)) named.insert(row.code);
  EXPECT_EQ(std::set<std::uint16_t>(codes.begin(), codes.end()), named);
  EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
  EXPECT_EQ(codes.size(), 82u);
  // KEY_SYSRQ, KEY_POWER, KEY_SLEEP, KEY_WAKEUP, KEY_SUSPEND.
  for (const std::uint16_t action : {99, 116, 142, 143, 205}) {
    EXPECT_EQ(std::count(codes.begin(), codes.end(), action), 0) << action;
  }
}

}  // namespace
}  // namespace kv::engine
