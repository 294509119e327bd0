// The error log: file choice by service name, the line format, the temporary directory and the
// append-only, shared writes of a real file.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <ctime>
#include <optional>
#include <string>

#include "service/windows/error_log.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::service {
namespace {

// The cases below show that unix_seconds_from_filetime maps this value to 0, and that each further
// 10000000 adds one second.
constexpr std::uint64_t EPOCH = 116444736000000000ULL;

// Opens with every share mode so the file can be read while other handles are open; an open
// failure returns the marker "<missing>", which no test expects as content.
std::string read_file(const std::wstring& path) {
  win::UniqueHandle f(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(f.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh directory that the process uses as its temporary directory (TMP), for one test.
class TempDirTest : public ::testing::Test {
 protected:
  // Each test gets a directory named after the process id and a counter; the trailing backslash is
  // added after creation so dir_ can be compared with temp_directory() and prefixed directly to
  // file names.
  void SetUp() override {
    wchar_t base[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, base), 0u);
    dir_ = std::wstring(base) + L"kest_error_log_test_" + std::to_wstring(::GetCurrentProcessId()) +
           L"_" + std::to_wstring(++counter_);
    // CreateDirectoryW fails when the directory already exists, so a leftover directory from an
    // earlier run fails the test.
    ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr)) << ::GetLastError();
    dir_ += L"\\";
    // The previous TMP is saved so TearDown can restore it.
    saved_tmp_ = env(L"TMP");
    ::SetEnvironmentVariableW(L"TMP", dir_.c_str());
  }
  // Restores TMP (deleting it when none was saved), clears both helper variables and deletes both
  // possible log files; RemoveDirectoryW only removes an empty directory, so any other leftover
  // file keeps it.
  void TearDown() override {
    ::SetEnvironmentVariableW(L"TMP", saved_tmp_ ? saved_tmp_->c_str() : nullptr);
    ::SetEnvironmentVariableW(L"HELPER_SERVICE_NAME", nullptr);
    ::SetEnvironmentVariableW(L"HELPER_PIPE_NAME", nullptr);
    for (const wchar_t* name : {L"quillon_helper_error.log", L"quillon_dev_helper_error.log"}) {
      ::DeleteFileW((dir_ + name).c_str());
    }
    ::RemoveDirectoryW(dir_.c_str());
  }

  // Returns nullopt when the variable is unset or empty (n is 0) and when the value does not fit,
  // because the call then returns the size it needs, which is at least 32768.
  static std::optional<std::wstring> env(const wchar_t* name) {
    wchar_t buf[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
    if (n == 0 || n >= 32768) return std::nullopt;
    return std::wstring(buf, n);
  }

  std::wstring dir_;
  std::optional<std::wstring> saved_tmp_;
  // Shared by every test in this fixture; together with the process id it keeps directory names
  // distinct.
  static inline int counter_ = 0;
};

// Only the exact, case-sensitive substring "Dev" anywhere in the name selects the dev file; "dev",
// "DEV", "De v" and the empty name select the plain file.
TEST(ErrorLogFormat, FileNameFollowsTheDevMarkerOfTheServiceName) {
  struct Case {
    const char* service_name;
    const char* file;
  };
  const Case cases[] = {
      {"KestHelperService", "quillon_helper_error.log"},
      {"KestHelperServiceDev", "quillon_dev_helper_error.log"},
      {"Dev", "quillon_dev_helper_error.log"},
      {"aDevb", "quillon_dev_helper_error.log"},
      {"KestHelperServicedev", "quillon_helper_error.log"},
      {"KestHelperServiceDEV", "quillon_helper_error.log"},
      {"De v", "quillon_helper_error.log"},
      {"", "quillon_helper_error.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_log_file_name(c.service_name), c.file) << c.service_name;
  }
}

TEST(ErrorLogFormat, SecondsSinceTheEpochTruncateAndClampAtZero) {
  struct Case {
    std::uint64_t filetime;
    std::uint64_t seconds;
  };
  // FILETIMEs below EPOCH clamp to 0, partial seconds truncate (EPOCH + 9999999 gives 0, EPOCH +
  // 10000000 gives 1), and UINT64_MAX converts without overflow.
  const Case cases[] = {
      {0, 0},
      {EPOCH - 1, 0},
      {EPOCH, 0},
      {EPOCH + 9999999, 0},
      {EPOCH + 10000000, 1},
      {EPOCH + 1609459200ULL * 10000000ULL + 9999999, 1609459200ULL},  // 2021-01-01
      {UINT64_MAX, (UINT64_MAX - EPOCH) / 10000000ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_seconds_from_filetime(c.filetime), c.seconds) << c.filetime;
  }
}

TEST(ErrorLogFormat, LineIsBracketedSecondsPrefixDescriptionAndLineFeed) {
  EXPECT_EQ(format_error_line(0, "IO error in winapi call"),
            "[0] service error: IO error in winapi call\n");
  // Non-ASCII UTF-8 bytes in the description are copied through unchanged.
  EXPECT_EQ(format_error_line(1700000000, "caf\xc3\xa9 (os error 5)"),
            "[1700000000] service error: caf\xc3\xa9 (os error 5)\n");
}

TEST_F(TempDirTest, TemporaryDirectoryIsTheOneTheSystemReports) {
  // Wine has no GetTempPath2W, so this exercises the GetTempPathW fallback, which honours TMP.
  EXPECT_EQ(temp_directory(), dir_);
}

TEST_F(TempDirTest, AppendKeepsEarlierLinesAndSharesTheFile) {
  std::wstring path = dir_ + L"quillon_helper_error.log";
  // The fresh directory holds no log yet, so this first append has to create the file.
  ASSERT_TRUE(append_to_file(path, "first\n"));
  {
    // Another opener that reads and writes does not keep the helper from appending.
    win::UniqueHandle other(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other);
    // The other handle shares read, write and delete access, so the helper's open succeeds while
    // that handle is still open.
    ASSERT_TRUE(append_to_file(path, "second\n"));
  }
  ASSERT_TRUE(append_to_file(path, "third\n"));
  // All three lines are present in order, so no append overwrote an earlier one.
  EXPECT_EQ(read_file(path), "first\nsecond\nthird\n");
}

TEST_F(TempDirTest, AppendFailsQuietlyWhenTheFileIsHeldExclusively) {
  std::wstring path = dir_ + L"quillon_helper_error.log";
  // Share mode 0 refuses every other open, so append_to_file cannot open the file.
  win::UniqueHandle exclusive(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(exclusive);
  // The failure is only the returned false; nothing is thrown.
  EXPECT_FALSE(append_to_file(path, "line\n"));
}

TEST_F(TempDirTest, ServiceErrorGoesToTheFileOfTheResolvedServiceName) {
  struct Case {
    const wchar_t* service_name;  // nullptr: not set
    const wchar_t* pipe_name;     // nullptr: not set
    const wchar_t* file;
  };
  const Case cases[] = {
      {L"KestHelperService", nullptr, L"quillon_helper_error.log"},
      {L"KestHelperServiceDev", nullptr, L"quillon_dev_helper_error.log"},
      // A Dev pipe name makes a Dev variant, but the file follows the service name only.
      {L"KestHelperService", L"\\\\.\\pipe\\KestDev", L"quillon_helper_error.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win::from_wide(c.service_name));
    ::SetEnvironmentVariableW(L"HELPER_SERVICE_NAME", c.service_name);
    ::SetEnvironmentVariableW(L"HELPER_PIPE_NAME", c.pipe_name);
    std::wstring path = dir_ + c.file;
    // The file this case must not create or touch.
    std::wstring other = dir_ + (std::wstring(c.file) == L"quillon_helper_error.log"
                                     ? L"quillon_dev_helper_error.log"
                                     : L"quillon_helper_error.log");
    // An earlier line is written first so the test can see that write_error_log appends instead of
    // replacing the file.
    ASSERT_TRUE(append_to_file(path, "earlier line\n"));

    // The logged seconds must fall between these two readings of the clock, both inclusive.
    std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
    write_error_log(Error{"Access is denied. (os error 5)", 5, true});
    std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr));

    std::string content = read_file(path);
    const std::string prefix = "earlier line\n[";
    const std::string suffix = "] service error: Access is denied. (os error 5)\n";
    ASSERT_GT(content.size(), prefix.size() + suffix.size()) << content;
    ASSERT_EQ(content.substr(0, prefix.size()), prefix) << content;
    ASSERT_EQ(content.substr(content.size() - suffix.size()), suffix) << content;
    std::string digits =
        content.substr(prefix.size(), content.size() - prefix.size() - suffix.size());
    ASSERT_FALSE(digits.empty());
    // No leading zero: the number is not padded and is not the clamped value 0.
    EXPECT_NE(digits[0], '0');
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    std::uint64_t seconds = std::stoull(digits);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_FALSE(exists(other));
    ::DeleteFileW(path.c_str());
  }
}

// TMP points at a directory that does not exist; write_error_log must neither create it nor fall
// back to another directory, and it must not fail.
TEST_F(TempDirTest, UnwritableTemporaryDirectoryLeavesNoLineAndNoFailure) {
  std::wstring missing = dir_ + L"does_not_exist\\";
  ::SetEnvironmentVariableW(L"TMP", missing.c_str());
  ::SetEnvironmentVariableW(L"HELPER_SERVICE_NAME", L"KestHelperService");
  write_error_log(Error{"IO error in winapi call"});
  EXPECT_FALSE(exists(missing + L"quillon_helper_error.log"));
  EXPECT_FALSE(exists(dir_ + L"quillon_helper_error.log"));
}

}  // namespace
}  // namespace kest::service
