/*
 * Tests process_name_matches, which compares whole names and folds case only for ASCII letters.
 * Also tests process_entry_name, which turns a NUL-padded UTF-16 field into a UTF-8 string.
 */
#include <gtest/gtest.h>

#include <string>

#include "ops/process_name.hpp"

namespace kest::ops {
namespace {

TEST(ProcessNameMatch, ComparesOnlyAsciiLettersWithoutCase) {
  struct Case {
    const char* listed;
    const char* wanted;
    bool match;
  };
  // No trimming or prefix matching, and "" matches "". Non-ASCII bytes must be equal, so only the
  // ASCII letters around them fold.
  const Case cases[] = {
      {"app.exe", "app.exe", true},
      {"app.exe", "APP.EXE", true},
      {"App.Exe", "aPP.eXE", true},
      {"app.exe", "app", false},
      {"app", "app.exe", false},
      {"app.exe", "app.exe ", false},
      {"app.exe", " app.exe", false},
      {"app.exe", "", false},
      {"", "", true},
      {"\xC3\x84pp.exe", "\xC3\xA4pp.exe", false},  // Äpp.exe vs äpp.exe
      {"\xC3\xA4pp.exe", "\xC3\xA4PP.EXE", true},
      {"a@b.exe", "a`b.exe", false},  // '@' and '`' are 0x20 apart but not letters
      {"[x].exe", "{x}.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process_name_matches(c.listed, c.wanted), c.match)
        << '"' << c.listed << "\" vs \"" << c.wanted << '"';
  }
}

TEST(ProcessNameMatch, EntryNamesLoseTrailingNulsAndKeepReplacedSurrogates) {
  // A fixed-size field padded with NULs, with only the first seven units holding the name.
  std::u16string field(260, u'\0');
  field.replace(0, 7, u"app.exe");
  EXPECT_EQ(process_entry_name(field), "app.exe");

  std::u16string lone = u"a";
  // 0xD800 is a high surrogate with no low surrogate after it. The expected output carries a
  // replacement sequence in its place rather than dropping it.
  lone.push_back(static_cast<char16_t>(0xD800));
  lone += u".exe";
  lone.append(10, u'\0');
  EXPECT_EQ(process_entry_name(lone), "a\xEF\xBF\xBD.exe");

  // A field of nothing but NULs yields an empty name.
  EXPECT_EQ(process_entry_name(std::u16string(260, u'\0')), "");
  // Only trailing NULs go; the comparison then sees the whole remaining name.
  std::u16string inner = u"app.exe";
  inner.push_back(u'\0');
  inner += u"x";
  // The explicit length keeps the embedded NUL, which a plain string literal would end at.
  EXPECT_EQ(process_entry_name(inner), std::string("app.exe\0x", 9));
  // Because the embedded NUL and "x" survive, the name no longer matches.
  EXPECT_FALSE(process_name_matches(process_entry_name(inner), "app.exe"));
}

}  // namespace
}  // namespace kest::ops
