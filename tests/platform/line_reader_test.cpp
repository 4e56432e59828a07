#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/line_reader.h"

namespace kv::platform {
namespace {

// Feeds `pieces` one after another (then flushes, with `flush`) and returns
// the lines, checking after every piece that no more than the bound is held.
std::vector<std::string> split(const std::vector<std::string>& pieces, std::size_t max_line, bool flush) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  const LineSplitter::Sink sink = [&](std::string_view line) { lines.emplace_back(line); };
  for (const auto& piece : pieces) {
    splitter.feed(piece, sink);
    EXPECT_LE(splitter.pending_size(), max_line);
  }
  if (flush) splitter.flush(sink);
  return lines;
}

TEST(LineSplitter, LinesAcrossPiecesAndTheBound) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool flush;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"whole lines", {"one\ntwo\n"}, false, {"one", "two"}},
      {"a line across pieces", {"on", "e\ntw", "o\n"}, false, {"one", "two"}},
      {"empty lines stay", {"\n\nx\n"}, false, {"", "", "x"}},
      {"a partial line waits", {"one\ntw"}, false, {"one"}},
      {"flush hands it on", {"one\ntw"}, true, {"one", "tw"}},
      {"exactly the bound", {"abcd\n"}, false, {"abcd"}},
      {"exactly the bound, newline later", {"abcd", "\nx\n"}, false, {"abcd", "x"}},
      {"one byte over: cut, rest dropped", {"abcde\nx\n"}, false, {"abcd", "x"}},
      {"cut across pieces", {"ab", "cdef", "gh", "ij\nx\n"}, false, {"abcd", "x"}},
      {"the rest of a cut line is not flushed", {"abcdefg"}, true, {"abcd"}},
      {"a carriage return is kept", {"ab\r\n"}, false, {"ab\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(split(c.pieces, 4, c.flush), c.lines);
  }
}

// A stream without newline, as a writer could send it forever: a bounded
// amount is held all along, its start comes out once, and the work per piece
// does not grow with what came before.
TEST(LineSplitter, AnEndlessLineHoldsOnlyTheBound) {
  LineSplitter splitter(8192);
  std::size_t lines = 0;
  const LineSplitter::Sink sink = [&](std::string_view line) {
    EXPECT_EQ(line.size(), 8192u);
    ++lines;
  };
  const std::string piece(65536, 'a');
  for (int i = 0; i < 4096; ++i) {  // 256 MiB
    splitter.feed(piece, sink);
    ASSERT_LE(splitter.pending_size(), 8192u);
  }
  EXPECT_EQ(lines, 1u);
  std::vector<std::string> after;
  splitter.feed("tail\nnext\n", [&](std::string_view line) { after.emplace_back(line); });
  EXPECT_EQ(after, (std::vector<std::string>{"next"}));
}

TEST(LineSplitter, ResetStartsInsideOrAtALine) {
  std::vector<std::string> lines;
  const LineSplitter::Sink sink = [&](std::string_view line) { lines.emplace_back(line); };
  LineSplitter splitter(16);
  splitter.feed("held", sink);
  splitter.reset(/*dropping=*/true);
  splitter.feed("rest of a line\nnext\n", sink);
  splitter.reset();
  splitter.feed("fresh\n", sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"next", "fresh"}));
}

}  // namespace
}  // namespace kv::platform
