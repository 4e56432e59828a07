#include "diagnostics/libinput_quirks.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kv::diagnostics {
namespace {

TEST(Audit, QuirkSectionsAndTheirMatch) {
  const auto sections = parse_quirks(
      "# comment\n\n[One]\nMatchName=Korvanteth-Virtual-Mouse # ours\n  # indented comment\nModelBouncingKeys=1\n"
      "[Two]\nMatchName=Korvanteth-Virtual-Mouse?\nModelBouncingKeys=1\n"
      "[Three]\nMatchName=korvanteth-virtual-mouse\nModelBouncingKeys=1\n"
      "[Four]\nMatchUniq=x\nMatchName=K*\nModelBouncingKeys=1\n"
      "[Five]\nMatchName=Korvanteth-Virtual-[MN]ouse\nAttrResolutionHint=1000\nModelBouncingKeys=0\n");
  ASSERT_TRUE(sections) << sections.error().line << ": " << sections.error().why;
  ASSERT_EQ(sections->size(), 5u);
  EXPECT_EQ((*sections)[0].name, "One");
  EXPECT_EQ((*sections)[0].entries, (std::vector<std::pair<std::string, std::string>>{
                                        {"MatchName", "Korvanteth-Virtual-Mouse"}, {"ModelBouncingKeys", "1"}}));
  const SectionMatch want[] = {
      SectionMatch::yes,
      SectionMatch::no,     // '?' needs one more character
      SectionMatch::no,     // names match case-sensitively
      SectionMatch::maybe,  // the name matches, the uniq is not known
      SectionMatch::yes,
  };
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(section_matches((*sections)[i], "Korvanteth-Virtual-Mouse"), want[i]) << (*sections)[i].name;

  // What libinput refuses (and with it every quirk), as its own
  // "quirks validate" does.
  const std::tuple<const char*, std::size_t, const char*> refused[] = {
      {"", 0, "no section in the file"},
      {"# only a comment\n", 0, "no section in the file"},
      {"[A] \nMatchName=x\nModelBouncingKeys=1\n", 1, "white space after the text"},
      {"[A]\n\tMatchName=x\nModelBouncingKeys=1\n", 2, "white space before the text"},
      {"[A]\nMatchName=x\n \nModelBouncingKeys=1\n", 3, "white space before the text"},
      {"[A]\r\nMatchName=x\nModelBouncingKeys=1\n", 1, "the section name has no closing ]"},
      {"MatchName=x\n[A]\nMatchName=x\nModelBouncingKeys=1\n", 1, "a setting before the first [section]"},
      {"[A]\nMatchName=x\n", 2, "section [A] sets nothing"},
      {"[A]\nMatchName=x\n[B]\nMatchName=y\nModelBouncingKeys=1\n", 3, "section [A] sets nothing"},
      {"[A]\nModelBouncingKeys=1\nMatchName=x\n", 2, "a setting before the section's Match keys"},
      {"[A]\nMatchName=x\nModelBouncingKeys=1\nMatchBus=usb\n", 4, "a Match key after the section's settings"},
      {"[A]\nMatchName=x\nMatchName=y\nModelBouncingKeys=1\n", 3, "MatchName given twice"},
      {"[A]\nMatchName = x\nModelBouncingKeys=1\n", 2, "unknown match key MatchName "},
      {"[A]\nMatchName=\nModelBouncingKeys=1\n", 2, "not a key=value line"},
      {"[A]\nMatchName=x=y\nModelBouncingKeys=1\n", 2, "not a key=value line"},
      {"[A]\nMatchName=x\nModelBouncingKeys\n", 3, "not a key=value line"},
      {"[A]\nMatchName=x\nFoo=1\n", 3, "unknown setting Foo"},
      {"[A]\nMatchName=x\nModelBouncingKeys=2\n", 3, "ModelBouncingKeys is neither 0 nor 1"},
  };
  for (const auto& [text, line, why] : refused) {
    const auto parsed = parse_quirks(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().line, line) << text;
    EXPECT_EQ(parsed.error().why, why) << text;
  }
  // And what it takes: a last line without a newline, a setting given twice.
  EXPECT_TRUE(parse_quirks("[A]\nMatchName=x\nModelBouncingKeys=1\nModelBouncingKeys=0"));
}

}  // namespace
}  // namespace kv::diagnostics
