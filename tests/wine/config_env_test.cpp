/*
 * Tests how the service configuration resolves its service name, pipe name, Dev flag and auth key
 * from the executable's file name and from the real process environment. ConfigEnv clears the
 * three HELPER_ variables, the loaded auth key and the recent log before and after each test, so
 * no case sees another's state. The file-name cases copy config_probe.exe into a TempDir under
 * chosen names, run each copy and compare its standard output as captured by run_and_capture. The
 * environment cases call the configuration functions in this process after setting variables with
 * set_variable.
 */
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "ops/recent_log.hpp"
#include "service/auth_key.hpp"
#include "service/config.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace {

using kest::win::UniqueHandle;

// GetModuleFileNameW returns the count of characters written, so resizing trims the
// 32768-character buffer down to the path itself.
std::wstring module_path() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Keeps the trailing separator, so a file name can be appended directly; with no separator,
// find_last_of gives npos, npos + 1 wraps to 0, and the result is empty.
std::wstring directory_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// The variable as the process environment holds it; nothing when absent.
std::optional<std::wstring> raw_variable(const wchar_t* name) {
  wchar_t buf[256];
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 256);
  // GetEnvironmentVariableW returns 0 both for a missing variable and for an empty one; clearing
  // the last error beforehand lets ERROR_ENVVAR_NOT_FOUND tell them apart, so an empty value gives
  // an empty string, not nullopt.
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::wstring(buf, n);
}

void set_variable(const wchar_t* name, const wchar_t* value) {
  // An ASSERT in a void helper only leaves this helper on failure; the calling test carries on.
  ASSERT_TRUE(::SetEnvironmentVariableW(name, value));
}

// Keeps the three variables out of the environment for the length of one test.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Static so the auth-key test can also reset state between its own cases, not only around a
  // whole test.
  static void clear() {
    for (auto name : {L"HELPER_SERVICE_NAME", L"HELPER_PIPE_NAME", L"HELPER_AUTH_KEY"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
    kest::service::auth_key().reset_for_tests();
    kest::ops::recent_log().clear();
  }
};

// Runs `exe` with this process's environment and returns what it wrote to standard output.
std::string run_and_capture(const std::wstring& exe) {
  // The handles are inheritable so the child can be given the write end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  EXPECT_TRUE(::CreatePipe(&read_raw, &write_raw, &sa, 0));
  // The read end is made non-inheritable just below, so the child receives only the write end.
  UniqueHandle read_end(read_raw), write_end(write_raw);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end.get();
  si.hStdError = write_end.get();
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring cmdline = L"\"" + exe + L"\"";
  if (!::CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
    return {};
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // Closing the parent's copy leaves the child as the only writer, so ReadFile fails or returns
  // zero once the child exits instead of blocking forever.
  write_end.reset();

  std::string out;
  char buf[512];
  DWORD got = 0;
  // Standard output and standard error share the one pipe, so their bytes arrive mixed in the
  // order written.
  while (::ReadFile(read_end.get(), buf, sizeof buf, &got, nullptr) && got > 0)
    out.append(buf, got);
  ::WaitForSingleObject(process.get(), INFINITE);
  return out;
}

// A private directory under the temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, tmp);
    // The process id in the name keeps concurrent runs of this test in separate directories.
    path_ = std::wstring(tmp, n) + L"kest_config_env_" + std::to_wstring(::GetCurrentProcessId()) +
            L"\\";
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDir() {
    // Only files made through copy are deleted, so RemoveDirectoryW succeeds only when nothing
    // else was left inside.
    for (const auto& f : files_) ::DeleteFileW(f.c_str());
    ::RemoveDirectoryW(path_.c_str());
  }
  // Copies `source` into the directory under `name` and returns the copy's path.
  std::wstring copy(const std::wstring& source, const std::wstring& name) {
    const std::wstring target = path_ + name;
    // FALSE allows overwriting, so reusing a name such as helper.dev.exe replaces the earlier
    // copy.
    EXPECT_TRUE(::CopyFileW(source.c_str(), target.c_str(), FALSE)) << ::GetLastError();
    files_.push_back(target);
    return target;
  }

 private:
  std::wstring path_;
  std::vector<std::wstring> files_;
};

// As the expectations show, a stem containing "Dev" in that case becomes the service name and
// gives dev=1, while lower-case "dev" leaves the default service name and dev=0; with
// HELPER_PIPE_NAME naming a pipe that ends in KestDev, the same helper.dev file reports dev=1 and
// that pipe.
TEST_F(ConfigEnv, RealExecutableNamesDecideStemServiceAndDev) {
  const std::wstring probe = directory_of(module_path()) + L"config_probe.exe";
  ASSERT_NE(::GetFileAttributesW(probe.c_str()), INVALID_FILE_ATTRIBUTES) << "config_probe.exe";
  TempDir dir;
  struct Case {
    const wchar_t* file;
    const wchar_t* pipe_var;  // HELPER_PIPE_NAME, or null for unset
    std::string expected;
  };
  const std::string def_pipe = "pipe=\\\\.\\pipe\\Kest.Helper\n";
  const Case cases[] = {
      {L"KestHelperServiceDev.exe", nullptr,
       "stem=KestHelperServiceDev\nservice=KestHelperServiceDev\n" + def_pipe + "dev=1\n"},
      {L"helper.dev.exe", nullptr,
       "stem=helper.dev\nservice=KestHelperService\n" + def_pipe + "dev=0\n"},
      {L"a.Dev.b.exe", nullptr, "stem=a.Dev.b\nservice=a.Dev.b\n" + def_pipe + "dev=1\n"},
      {L"plain.exe", nullptr, "stem=plain\nservice=KestHelperService\n" + def_pipe + "dev=0\n"},
      {L"helper.dev.exe", L"\\\\.\\pipe\\KestDev",
       "stem=helper.dev\nservice=KestHelperService\npipe=\\\\.\\pipe\\KestDev\ndev=1\n"},
  };
  for (const auto& c : cases) {
    ::SetEnvironmentVariableW(L"HELPER_PIPE_NAME", c.pipe_var);
    const std::wstring exe = dir.copy(probe, c.file);
    EXPECT_EQ(run_and_capture(exe), c.expected) << kest::win::from_wide(c.file);
  }
}

TEST_F(ConfigEnv, OwnExecutableStem) {
  // The stem is the test's own file name without ".exe".
  EXPECT_EQ(kest::service::executable_stem(), std::optional<std::string>("config_env_test"));
}

TEST_F(ConfigEnv, VariablesFromTheRealEnvironment) {
  const std::string def_pipe = "\\\\.\\pipe\\Kest.Helper";
  // Nothing set.
  EXPECT_EQ(kest::service::resolve_service_name(), "KestHelperService");
  EXPECT_EQ(kest::service::resolve_pipe_name(), def_pipe);
  EXPECT_FALSE(kest::service::is_dev_variant());

  // A lone surrogate makes a variable count as unset, marker or not.
  set_variable(L"HELPER_SERVICE_NAME",
               L"Svc\xD800"
               L"Dev");
  set_variable(L"HELPER_PIPE_NAME",
               L"\xDC00"
               L"Dev");
  EXPECT_EQ(kest::service::resolve_service_name(), "KestHelperService");
  EXPECT_EQ(kest::service::resolve_pipe_name(), def_pipe);
  EXPECT_FALSE(kest::service::is_dev_variant());

  // Set values are used as they stand: empty, untrimmed, non-ASCII, without a pipe prefix.
  set_variable(L"HELPER_SERVICE_NAME", L"");
  set_variable(L"HELPER_PIPE_NAME", L" KestPipe ");
  EXPECT_EQ(kest::service::resolve_service_name(), "");
  EXPECT_EQ(kest::service::resolve_pipe_name(), " KestPipe ");
  EXPECT_FALSE(kest::service::is_dev_variant());

  set_variable(L"HELPER_SERVICE_NAME",
               L"\x00E9t\x00E9"
               L"Dev");
  EXPECT_EQ(kest::service::resolve_service_name(),
            "\xC3\xA9t\xC3\xA9"
            "Dev");
  // The Dev marker is still found after a non-ASCII name is converted, and the value comes back as
  // UTF-8.
  EXPECT_TRUE(kest::service::is_dev_variant());

  // A value longer than the first buffer is read whole.
  const std::wstring long_value(300, L'x');
  set_variable(L"HELPER_PIPE_NAME", long_value.c_str());
  EXPECT_EQ(kest::service::resolve_pipe_name(), std::string(300, 'x'));
}

// Each case resets state, sets or removes HELPER_AUTH_KEY, loads the key and checks the one log
// line, whether a key is present and whether the variable is gone; a value holding a lone
// surrogate counts as unset and stays, while every other set value, even an empty or invalid one,
// is removed.
TEST_F(ConfigEnv, AuthKeyIsRemovedFromTheEnvironmentWheneverItWasSet) {
  struct Case {
    const wchar_t* value;
    std::string line;
    bool key;
    bool removed;
  };
  const Case cases[] = {
      {nullptr, "HELPER_AUTH_KEY not set, helper requests will fail auth", false, false},
      {L"0a\xD800"
       L"b",
       "HELPER_AUTH_KEY not set, helper requests will fail auth", false, false},
      {L"", "HELPER_AUTH_KEY is empty, helper requests will fail auth", false, true},
      {L"abc", "HELPER_AUTH_KEY is invalid hex: Odd number of digits", false, true},
      {L"aGbc", "HELPER_AUTH_KEY is invalid hex: Invalid character 'G' at position 1", false, true},
      {L"00112233aabbCCDD", "Auth key initialized", true, true},
  };
  for (const auto& c : cases) {
    clear();
    ::SetEnvironmentVariableW(L"HELPER_AUTH_KEY", c.value);
    const bool was_set = raw_variable(L"HELPER_AUTH_KEY").has_value();
    // Checks the setup itself: a null value leaves the variable absent, and any other value leaves
    // it present.
    ASSERT_EQ(was_set, c.value != nullptr);
    kest::service::load_auth_key();
    EXPECT_EQ(kest::ops::recent_logs(), std::vector<std::string>{c.line});
    EXPECT_EQ(kest::service::auth_key().present(), c.key) << c.line;
    // Absent afterwards when the loader removed it or it was never set; the lone-surrogate case is
    // the one set value that remains.
    EXPECT_EQ(!raw_variable(L"HELPER_AUTH_KEY").has_value(), c.removed || !was_set) << c.line;
  }
}

}  // namespace
