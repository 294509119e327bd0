/*
 * Tests two path checks against tables of Windows path spellings. check_core_path returns an
 * optional failure message and tests absoluteness before parent components. is_local_final_path
 * decides whether a resolved final path names a local drive.
 */
#include <gtest/gtest.h>

#include <string>

#include "ops/path_rules.hpp"

namespace kest::ops {
namespace {

constexpr const char* kNotAbsolute = "core path must be absolute";
constexpr const char* kParent = "core path must not contain '..'";

// Absoluteness is tested first: "..\core.exe" is both relative and holds "..", and it reports
// kNotAbsolute, not kParent.
TEST(CorePathRules, ChecksAbsolutenessThenParentComponents) {
  struct Case {
    const char* path;
    const char* failure;  // nullptr: both checks pass
  };
  // Only a whole component equal to ".." fails. Names such as "a..b", "..x", "..." and the "."
  // component pass, and '/' and '\' both separate components outside the verbatim prefix.
  const Case cases[] = {
      {R"(C:\apps\core.exe)", nullptr},
      {"C:/apps/core.exe", nullptr},
      {"c:\\", nullptr},
      {R"(\\server\share\core.exe)", nullptr},
      {"//server/share/core.exe", nullptr},
      {R"(\\?\C:\apps\core.exe)", nullptr},
      {R"(\\.\C:\apps\core.exe)", nullptr},
      {R"(C:\apps\a..b\core.exe)", nullptr},
      {R"(C:\apps\..x\core.exe)", nullptr},
      {R"(C:\apps\.\core.exe)", nullptr},
      {R"(C:\apps\...\core.exe)", nullptr},
      {"C:core.exe", kNotAbsolute},
      {R"(\apps\core.exe)", kNotAbsolute},
      {"/apps/core.exe", kNotAbsolute},
      {"core.exe", kNotAbsolute},
      {"", kNotAbsolute},
      {"1:\\core.exe", kNotAbsolute},
      {R"(..\core.exe)", kNotAbsolute},
      {"C:", kNotAbsolute},
      {R"(\\)", kNotAbsolute},
      {R"(C:\apps\..\core.exe)", kParent},
      {"C:/apps/../core.exe", kParent},
      {R"(C:\apps/..\core.exe)", kParent},
      {R"(C:\apps\..)", kParent},
      {R"(\\server\share\..\core.exe)", kParent},
      {R"(\\?\C:\apps\..\core.exe)", kParent},
      // After a verbatim prefix only '\' separates components, so "../" is not one.
      {R"(\\?\C:\apps/../core.exe)", nullptr},
  };
  for (const Case& c : cases) {
    // An empty optional means the path passed both checks.
    const auto failure = check_core_path(c.path);
    if (c.failure == nullptr) {
      // value_or("") prints the unexpected failure text without throwing when the path wrongly
      // fails.
      EXPECT_FALSE(failure.has_value()) << c.path << " -> " << failure.value_or("");
    } else {
      // "<passed>" turns a path that wrongly passes into a readable mismatch instead of a
      // bad_optional_access.
      EXPECT_EQ(failure.value_or("<passed>"), c.failure) << c.path;
    }
  }
}

TEST(CorePathRules, OnlyDriveLetterFinalPathsAreLocal) {
  struct Case {
    const char* final_path;
    bool local;
  };
  // Only "\\?\" followed by a drive letter, a colon and a backslash is local. UNC, volume,
  // GLOBALROOT, "\\.\" and plain drive paths are not, and neither are a bare or drive-relative
  // "\\?\C:".
  const Case cases[] = {
      {R"(\\?\C:\apps\core.exe)", true},
      {R"(\\?\z:\tmp\core.exe)", true},
      {R"(\\?\UNC\server\share\core.exe)", false},
      {R"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\core.exe)", false},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolume1\core.exe)", false},
      {R"(\\server\share\core.exe)", false},
      {R"(\\.\C:\core.exe)", false},
      {R"(C:\apps\core.exe)", false},
      {R"(\\?\C:)", false},
      {R"(\\?\C:core.exe)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_final_path(c.final_path), c.local) << c.final_path;
  }
}

}  // namespace
}  // namespace kest::ops
