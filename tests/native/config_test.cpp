/*
 * Tests how the service reads its configuration from the environment: Dev-marker matching,
 * executable stem parsing, hex decoding, service and pipe name resolution, and loading the auth
 * key. A map-backed FakeEnvironment supplies variables and the stem, and records every remove
 * call, so tests can check which variables get deleted. The auth key tests share the process-wide
 * key holder and recent log. Each case therefore resets both first, and each test resets the key
 * again at the end.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "ops/recent_log.hpp"
#include "service/auth_key.hpp"
#include "service/config.hpp"

namespace {

using kest::service::Environment;

// An environment held in a map; a variable mapped to nothing stands for one that is present
// but not valid Unicode.
class FakeEnvironment final : public Environment {
 public:
  // std::less<> makes lookup transparent, so get and remove can search with a string_view without
  // building a std::string.
  std::map<std::string, std::optional<std::string>, std::less<>> vars;
  // What executable_stem returns; nullopt models a process whose stem cannot be found.
  std::optional<std::string> stem;
  // Every name passed to remove, in call order, including names that were not present.
  std::vector<std::string> removed;

  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  // Records the name before erasing, so removing an absent name is still visible to the test.
  void remove(std::string_view name) override {
    removed.emplace_back(name);
    if (auto it = vars.find(name); it != vars.end()) vars.erase(it);
  }
  std::optional<std::string> executable_stem() const override { return stem; }
};

TEST(Config, DevMarkerIsCaseSensitiveAnywhere) {
  // Matching is an exact, case-sensitive substring search for Dev anywhere in the text. dev, DEV
  // and the split De v fail. Bytes before the marker, here a two-byte UTF-8 letter, do not stop
  // the match.
  const std::pair<const char*, bool> cases[] = {
      {"Dev", true},
      {"KestHelperServiceDev", true},
      {"DevX", true},
      {"a.Dev.b", true},
      {"dev", false},
      {"DEV", false},
      {"De v", false},
      {"", false},
      {"helper.dev", false},
      {"\xC3\xA9"
       "Dev",
       true},
  };
  for (auto [text, expected] : cases) {
    EXPECT_EQ(kest::service::contains_dev_marker(text), expected) << text;
  }
}

TEST(Config, StemOfPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Program Files\\Kest\\KestHelperServiceDev.exe", "KestHelperServiceDev"},
      {"Z:\\tmp\\helper.dev.exe", "helper.dev"},
      {"a.Dev.b.exe", "a.Dev.b"},
      {"/usr/bin/x.tar.gz", "x.tar"},
      {"C:\\dir\\.hidden", ".hidden"},
      {"C:\\dir\\noext", "noext"},
      {"C:\\dir\\name.", "name"},
      {"C:\\dir\\..", ".."},
      {"C:\\dir\\sub\\", "sub"},
      {"C:/mixed\\seps/prog.exe", "prog"},
      {"C:prog.exe", "prog"},
      {"\\\\?\\C:\\long\\path\\svc.exe", "svc"},
      {"C:\\", std::nullopt},
      {"", std::nullopt},
      {"\\", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(kest::service::stem_of_path(path), expected) << path;
  }
}

TEST(Config, HexDecoding) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}, ""},
      {"00ff7F", std::vector<std::uint8_t>{0x00, 0xff, 0x7f}, ""},
      {"aBcD", std::vector<std::uint8_t>{0xab, 0xcd}, ""},
      {"abc", std::nullopt, "Odd number of digits"},
      {"zz\n", std::nullopt, "Odd number of digits"},
      {"aGbc", std::nullopt, "Invalid character 'G' at position 1"},
      {" abc", std::nullopt, "Invalid character ' ' at position 0"},
      {"abc ", std::nullopt, "Invalid character ' ' at position 3"},
      {"00\n0", std::nullopt, "Invalid character '\\n' at position 2"},
      {"0'", std::nullopt, "Invalid character '\\'' at position 1"},
      {"\\0", std::nullopt, "Invalid character '\\\\' at position 0"},
      {"0\t", std::nullopt, "Invalid character '\\t' at position 1"},
      {"0\r", std::nullopt, "Invalid character '\\r' at position 1"},
      {std::string("0\0", 2), std::nullopt, "Invalid character '\\0' at position 1"},
      {"0\x1b", std::nullopt, "Invalid character '\\u{1b}' at position 1"},
      {"0\x7f", std::nullopt, "Invalid character '\\u{7f}' at position 1"},
      {"\"0", std::nullopt, "Invalid character '\"' at position 0"},
      {"00\xC3\xA9", std::nullopt, "Invalid character '\xC3\xA9' at position 2"},
      {"0x1f", std::nullopt, "Invalid character 'x' at position 1"},
  };
  for (const auto& c : cases) {
    auto decoded = kest::crypto::decode_hex(c.text);
    auto parsed = kest::crypto::parse_hex(c.text);
    // decode_hex and parse_hex must agree: parse_hex gives the same bytes, or nothing wherever
    // decode_hex gives a reason.
    if (c.bytes) {
      ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
      EXPECT_EQ(parsed, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.text;
      EXPECT_EQ(decoded.error(), c.reason);
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(Config, NameResolution) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>, std::less<>> vars;
    std::optional<std::string> stem;
    std::string service;
    std::string pipe;
    bool dev;
  };
  // The pipe used whenever HELPER_PIPE_NAME is unset or not valid Unicode.
  const std::string def_pipe = "\\\\.\\pipe\\Kest.Helper";
  // Service name: a readable HELPER_SERVICE_NAME is used verbatim, even when empty or padded with
  // spaces; otherwise a stem containing Dev; otherwise KestHelperService. Pipe name: a readable
  // HELPER_PIPE_NAME verbatim, else the default. The Dev flag is set when the stem, the set
  // service name or the pipe name holds the marker. A plain set name therefore does not clear a
  // Dev stem, and a Dev pipe sets the flag without renaming the service.
  const Case cases[] = {
      {"nothing set", {}, "KestHelperService", "KestHelperService", def_pipe, false},
      {"no stem", {}, std::nullopt, "KestHelperService", def_pipe, false},
      {"Dev stem names the service",
       {},
       "KestHelperServiceDev",
       "KestHelperServiceDev",
       def_pipe,
       true},
      {"lower-case dev stem", {}, "helper.dev", "KestHelperService", def_pipe, false},
      {"dotted Dev stem", {}, "a.Dev.b", "a.Dev.b", def_pipe, true},
      {"empty service name wins", {{"HELPER_SERVICE_NAME", ""}}, "XDev", "", def_pipe, true},
      {"set name without marker beats Dev stem",
       {{"HELPER_SERVICE_NAME", "Plain"}},
       "XDev",
       "Plain",
       def_pipe,
       true},
      {"name with marker", {{"HELPER_SERVICE_NAME", "MyDevSvc"}}, "x", "MyDevSvc", def_pipe, true},
      {"name not trimmed", {{"HELPER_SERVICE_NAME", " svc "}}, "x", " svc ", def_pipe, false},
      {"invalid name counts as unset",
       {{"HELPER_SERVICE_NAME", std::nullopt}},
       "KestDev",
       "KestDev",
       def_pipe,
       true},
      {"bare pipe name verbatim",
       {{"HELPER_PIPE_NAME", "KestPipe"}},
       "x",
       "KestHelperService",
       "KestPipe",
       false},
      {"Dev pipe makes the variant only",
       {{"HELPER_PIPE_NAME", "\\\\.\\pipe\\KestDev"}},
       "x",
       "KestHelperService",
       "\\\\.\\pipe\\KestDev",
       true},
      {"invalid pipe counts as unset",
       {{"HELPER_PIPE_NAME", std::nullopt}},
       "x",
       "KestHelperService",
       def_pipe,
       false},
      {"empty pipe name", {{"HELPER_PIPE_NAME", ""}}, "x", "KestHelperService", "", false},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    env.vars = c.vars;
    env.stem = c.stem;
    EXPECT_EQ(kest::service::resolve_service_name(env), c.service) << c.name;
    EXPECT_EQ(kest::service::resolve_pipe_name(env), c.pipe) << c.name;
    EXPECT_EQ(kest::service::is_dev_variant(env), c.dev) << c.name;
    // Resolving names must never delete variables.
    EXPECT_TRUE(env.removed.empty()) << c.name;
  }
}

TEST(AuthKeyLoad, OutcomesLinesAndRemoval) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> value;  // outer: present; inner: valid Unicode
    std::string line;
    std::optional<std::vector<std::uint8_t>> key;
    bool removed;
  };
  // A variable that is missing or not valid Unicode is left in place and reported as not set.
  // Every readable value is removed from the environment whether or not it decodes, and only a
  // valid value stores a key. G, newline, ! is three characters, so it fails on length before its
  // bad characters are looked at.
  const Case cases[] = {
      {"absent", std::nullopt, "HELPER_AUTH_KEY not set, helper requests will fail auth",
       std::nullopt, false},
      {"invalid UTF-16", std::optional<std::string>{},
       "HELPER_AUTH_KEY not set, helper requests will fail auth", std::nullopt, false},
      {"empty", std::optional<std::string>{""},
       "HELPER_AUTH_KEY is empty, helper requests will fail auth", std::nullopt, true},
      {"odd", std::optional<std::string>{"G\n!"},
       "HELPER_AUTH_KEY is invalid hex: Odd number of digits", std::nullopt, true},
      {"bad character", std::optional<std::string>{"aGbc"},
       "HELPER_AUTH_KEY is invalid hex: Invalid character 'G' at position 1", std::nullopt, true},
      {"leading space", std::optional<std::string>{" 0a1"},
       "HELPER_AUTH_KEY is invalid hex: Invalid character ' ' at position 0", std::nullopt, true},
      {"valid", std::optional<std::string>{"0aFf"}, "Auth key initialized",
       std::vector<std::uint8_t>{0x0a, 0xff}, true},
  };
  for (const auto& c : cases) {
    // Reset per case because the key holder and log are process-wide, and a valid case would
    // otherwise leave a key for the next one.
    kest::service::auth_key().reset_for_tests();
    kest::ops::recent_log().clear();
    FakeEnvironment env;
    env.stem = "x";
    if (c.value) env.vars.emplace("HELPER_AUTH_KEY", *c.value);
    kest::service::load_auth_key(env);

    // Each outcome writes exactly one log line.
    EXPECT_EQ(kest::ops::recent_logs(), std::vector<std::string>{c.line}) << c.name;
    auto key = kest::service::auth_key().copy();
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.name;
    if (key) {
      EXPECT_EQ(std::vector<std::uint8_t>(key->bytes().begin(), key->bytes().end()), *c.key);
    }
    EXPECT_EQ(env.removed,
              c.removed ? std::vector<std::string>{"HELPER_AUTH_KEY"} : std::vector<std::string>{})
        << c.name;
  }
  // Leaves no key behind for later tests.
  kest::service::auth_key().reset_for_tests();
}

TEST(AuthKeyLoad, LetterCaseDoesNotChangeTheKey) {
  kest::service::auth_key().reset_for_tests();
  // load_auth_key_from_hex takes the text directly, with no environment. It returns whether the
  // key loaded and a line in the same form as load_auth_key's.
  ASSERT_TRUE(kest::service::load_auth_key_from_hex("deadBEEF").loaded);
  const auto upper = kest::service::auth_key().copy();
  ASSERT_TRUE(kest::service::load_auth_key_from_hex("DEADbeef").loaded);
  const auto lower = kest::service::auth_key().copy();
  ASSERT_TRUE(upper && lower);
  // Hex letter case does not change the bytes: deadBEEF and DEADbeef store the same four bytes.
  EXPECT_TRUE(std::ranges::equal(upper->bytes(), lower->bytes()));
  EXPECT_EQ(upper->size(), 4u);

  // A refused load reports the first bad character and its position.
  const auto refused = kest::service::load_auth_key_from_hex("xy");
  EXPECT_FALSE(refused.loaded);
  EXPECT_EQ(refused.line, "HELPER_AUTH_KEY is invalid hex: Invalid character 'x' at position 0");
  kest::service::auth_key().reset_for_tests();
}

TEST(AuthKeyLoad, CopiesAreIndependentOwners) {
  kest::service::auth_key().reset_for_tests();
  EXPECT_FALSE(kest::service::auth_key().present());
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  kest::service::auth_key().store(kest::crypto::SecretBytes(std::span(bytes)));
  {
    // copy hands out an owner separate from the holder. Moving out of it empties the copy but not
    // the stored key, and destroying it at the end of this block leaves the key readable below.
    auto first = kest::service::auth_key().copy();
    ASSERT_TRUE(first);
    kest::crypto::SecretBytes moved = std::move(*first);
    EXPECT_TRUE(first->empty()) << "a moved-from owner holds nothing";
    EXPECT_EQ(moved.size(), 3u);
  }
  auto second = kest::service::auth_key().copy();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::ranges::equal(second->bytes(), bytes)) << "dropping a copy leaves the key";
  kest::service::auth_key().reset_for_tests();
}

}  // namespace
