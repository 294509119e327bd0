/*
 * Tests the splitter that breaks the core's output into lines, and the text used for the core's
 * exit status. The split helper feeds each chunk in turn and then calls finish, so a last line
 * without a line feed is still delivered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/exit_status.hpp"
#include "ops/line_splitter.hpp"

namespace kest::ops {
namespace {

// Feeds the chunks in order, then ends the stream; returns the lines.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  for (const auto& chunk : chunks) splitter.feed(chunk, collect);
  splitter.finish(collect);
  return lines;
}

using Lines = std::vector<std::string>;

// A CR is removed only when directly followed by LF, including across a chunk boundary as in "a\r"
// then "\n". A CR elsewhere stays, and "\n" alone yields one empty line.
TEST(CoreOutputLines, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  EXPECT_EQ(split({"a\r\nb\nc"}), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split({"a\r", "\nb\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(split({"one\n\ntwo\n"}), (Lines{"one", "", "two"}));
  EXPECT_EQ(split({"x\ry\n", "\r\n"}), (Lines{"x\ry", ""}));
  EXPECT_EQ(split({"tail\r"}), (Lines{"tail\r"})) << "a CR without LF stays";
  EXPECT_EQ(split({"par", "tial", "\nlast"}), (Lines{"partial", "last"}));
  EXPECT_EQ(split({}), Lines{});
  EXPECT_EQ(split({"\n"}), (Lines{""}));
}

// feed returns false at the first line the consumer refuses and delivers no later lines.
TEST(CoreOutputLines, StopsWhenTheConsumerSaysSo) {
  LineSplitter splitter;
  Lines lines;
  auto until_bad = [&](std::string_view line) {
    if (line == "bad") return false;
    lines.emplace_back(line);
    return true;
  };
  EXPECT_FALSE(splitter.feed("one\ntwo\nbad\nafter\n", until_bad));
  EXPECT_EQ(lines, (Lines{"one", "two"}));
}

// Lines are cut to MAX_CORE_LINE_BYTES, backing up to a UTF-8 character start. With max-1 'a'
// bytes and a 3-byte euro, the euro would cross the limit and is dropped. With max-3 'a' bytes the
// euro ends exactly at the limit and is kept. The rest of the line is discarded up to its line
// feed.
TEST(CoreOutputLines, KeepsAtMostTheLimitOfOneLineAtACharacterBoundary) {
  const std::size_t max = MAX_CORE_LINE_BYTES;
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string line_bytes;  // sent followed by "\r\nnext\n", split into 1000-byte chunks
    std::string expected;
  };
  const Case cases[] = {
      {"exactly the limit", std::string(max, 'a'), std::string(max, 'a')},
      {"one byte short", std::string(max - 1, 'a'), std::string(max - 1, 'a')},
      {"one byte over", std::string(max, 'a') + "b", std::string(max, 'a')},
      {"far over", std::string(max * 3 + 17, 'a'), std::string(max, 'a')},
      {"cut inside a character", std::string(max - 1, 'a') + euro + "zz",
       std::string(max - 1, 'a')},
      {"character ends at the limit", std::string(max - 3, 'a') + euro + "zz",
       std::string(max - 3, 'a') + euro},
  };
  for (const Case& c : cases) {
    const std::string stream = c.line_bytes + "\r\nnext\n";
    std::vector<std::string> chunks;
    // 1000-byte chunks make the long lines span many feed calls.
    for (std::size_t at = 0; at < stream.size(); at += 1000)
      chunks.push_back(stream.substr(at, 1000));
    const Lines lines = split(chunks);
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0].size(), c.expected.size()) << c.name;
    EXPECT_TRUE(lines[0] == c.expected) << c.name;
    EXPECT_EQ(lines[1], "next") << c.name;
  }
  // A long last line without a line feed is cut the same way.
  EXPECT_EQ(split({std::string(max + 5, 'q')}), (Lines{std::string(max, 'q')}));
}

// Statuses below 0x80000000 are written in decimal. Those with the high bit set are written as 0x
// followed by eight lowercase hex digits.
TEST(CoreExitStatus, DecimalUnlessTheHighBitIsSet) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(3), "exit code: 3");
  EXPECT_EQ(exit_status_text(0x7FFFFFFF), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text(0xFFFFFFFF), "exit code: 0xffffffff");
}

}  // namespace
}  // namespace kest::ops
