/*
 * Checks argument quoting against fixed encodings, and checks that the core command line places
 * the quoted path before the quoted argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "ops/command_line.hpp"

namespace kest::ops {
namespace {

// The exact encodings; the Windows tests decode the same cases with CommandLineToArgvW.
TEST(CoreCommandLine, QuotesByTheWindowsRules) {
  struct Case {
    const char* arg;
    const char* encoded;
  };
  // Quotes are added only for empty arguments or ones containing a space or tab. Backslashes are
  // doubled only before a quote or before the closing quote, so "my dir\" becomes "my dir\\"
  // inside quotes, while "dir\" is left unchanged.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {" ", R"(" ")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(dir\)", R"(dir\)"},
      {R"(my dir\)", R"("my dir\\")"},
      {R"(my dir\\)", R"("my dir\\\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {"\xC3\xA4 \xE2\x82\xAC", "\"\xC3\xA4 \xE2\x82\xAC\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_quoted_argument(out, c.arg);
    EXPECT_EQ(out, c.encoded) << "argument: " << c.arg;
  }
}

TEST(CoreCommandLine, PutsThePathInQuotesBeforeTheArgument) {
  // The path is quoted even without spaces, and an empty argument still appears as "".
  EXPECT_EQ(build_core_command_line(R"(C:\apps\core.exe)", ""), R"("C:\apps\core.exe" "")");
  EXPECT_EQ(build_core_command_line(R"(C:\my apps\core.exe)", "a b"),
            R"("C:\my apps\core.exe" "a b")");
}

}  // namespace
}  // namespace kest::ops
