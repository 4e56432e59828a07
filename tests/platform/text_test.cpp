#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::platform {
namespace {

TEST(Text, Utf8ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC2\xB5s", true, "\xC2\xB5s"},                      // µs
      {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},        // 4-byte
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},            // stray byte
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},       // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim(" \n"), "");
  EXPECT_EQ(ascii_lower("KMOD-Ä"), "kmod-Ä");
}

}  // namespace
}  // namespace kv::platform
