#pragma once

// Timed text scenarios: the small reader and the comparison their runners
// share. A scenario is lines of words ("<µs> <event> <args>…"), the expected
// output is lines too; on a mismatch the two are printed side by side with the
// first line that differs marked, so a failing scenario reads like a diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

// A whole word as an unsigned decimal number; anything else is reported as a
// test failure and reads as 0.
inline std::uint64_t number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << "not a number: " << text;
  return v;
}

// The words of a line, split at blanks (runs of blanks count as one).
inline std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// The lines of a text that hold anything but blanks.
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    if (const auto line = text.substr(0, end); line.find_first_not_of(' ') != std::string_view::npos) {
      out.push_back(line);
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// Expected and actual, one line of each per row; rows that differ carry "!=",
// the first of them also a ">" in the margin. Every line of both is shown,
// blank ones included, so a missing trailing line is visible too.
inline std::string side_by_side(std::string_view expected, std::string_view actual) {
  const auto all_lines = [](std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      const auto end = std::min(text.find('\n'), text.size());
      out.push_back(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
  };
  const auto want = all_lines(expected);
  const auto got = all_lines(actual);
  std::size_t width = std::string_view("expected").size();
  for (const auto l : want) width = std::max(width, l.size());
  const auto pad = [&](std::string_view s) { return std::string(s) + std::string(width - s.size(), ' '); };

  std::string out = "    " + pad("expected") + "    actual\n";
  bool marked = false;
  for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const bool has_want = i < want.size();
    const bool has_got = i < got.size();
    const bool same = has_want && has_got && want[i] == got[i];
    out += !same && !marked ? "  > " : "    ";
    marked = marked || !same;
    out += pad(has_want ? want[i] : "(none)");
    out += same ? "    " : " != ";
    out += has_got ? got[i] : "(none)";
    out += "\n";
  }
  return out;
}

// EXPECT_TRUE(same_text(expected, actual)): passes when the two are equal,
// else fails with both side by side.
inline ::testing::AssertionResult same_text(std::string_view expected, std::string_view actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "output differs from what the scenario expects:\n"
                                       << side_by_side(expected, actual);
}

// A scenario's description as a gtest name: letters and digits kept, every
// other run of characters one underscore ("a run cut off" -> "a_run_cut_off").
inline std::string test_name(std::string_view description) {
  std::string out;
  for (const char c : description) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? std::string("unnamed") : out;
}

}  // namespace kv::test
