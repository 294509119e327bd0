/*
 * Tests the core launcher: start_core checks the path, compares the file's SHA-256 digest with
 * EXPECTED_CORE_DIGEST, starts the test core under the supervisor and forwards its standard error
 * lines to the recent log, and stop_core ends it. CoreTest stops any core and clears the log
 * before each test, then restores core_hooks and waits until no kest-testcore.exe process remains.
 * Hooks in core_hooks replace process creation, thread creation, final-path lookup, the Dev check
 * and process exit, so tests can record, fail or fake those steps. The Dev variant's ending of the
 * whole process is checked by running this executable again as a child that runs one disabled
 * test.
 */
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "ops/command_line.hpp"
#include "ops/core.hpp"
#include "ops/core_digest.hpp"
#include "ops/core_supervisor_win.hpp"
#include "ops/recent_log.hpp"
#include "win/os_error.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::ops {
namespace {

using Lines = std::vector<std::string>;

// The test core as a Windows path (the build gives its Unix path; Wine maps / to Z:).
std::string testcore_path() {
  // KEST_TESTCORE_EXE is a Unix path from the build; prefixing Z: and turning each slash into a
  // backslash gives the Windows path, so /build/kest-testcore.exe becomes
  // Z:\build\kest-testcore.exe.
  std::string path = std::string("Z:") + KEST_TESTCORE_EXE;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string testcore_dir() {
  const std::string path = testcore_path();
  // Cuts at the last backslash, so the directory has no trailing separator and callers add one
  // themselves.
  return path.substr(0, path.find_last_of('\\'));
}

// Waits (polling) until `done` holds or about `seconds` have passed; returns whether it held.
bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  // A steady clock keeps wall-clock changes from moving the deadline; done is polled about every
  // 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::Sleep(20);
  }
  return true;
}

// Process ids of running processes with this executable name, in snapshot order.
std::vector<DWORD> processes_named(const std::wstring& name) {
  std::vector<DWORD> ids;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    // Case-insensitive, as Windows file names are.
    if (::lstrcmpiW(entry.szExeFile, name.c_str()) == 0) ids.push_back(entry.th32ProcessID);
  }
  return ids;
}

std::vector<DWORD> running_testcores() {
  return processes_named(L"kest-testcore.exe");
}

// A duplicate of the supervised core's process handle, or none when the slot is empty.
win::UniqueHandle supervised_core() {
  CoreSupervisor& supervisor = core_supervisor();
  // The lock keeps the slot from being replaced or emptied while its handle is duplicated.
  std::lock_guard lock(supervisor.mutex);
  if (!supervisor.slot) return {};
  // The duplicate belongs to the test, so it can still wait on and query the process after the
  // supervisor closes its own handle on a restart or stop; if duplication fails, dup stays null
  // and the result is invalid.
  HANDLE dup = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), supervisor.slot->process.get(), ::GetCurrentProcess(),
                    &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return win::UniqueHandle(dup);
}

bool is_running(HANDLE process) {
  // A zero timeout tests the handle once: WAIT_TIMEOUT means not yet signaled, so still running.
  return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

DWORD exit_code_of(HANDLE process) {
  // For a process that is still running this reports STILL_ACTIVE.
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  return code;
}

// An empty home_dir by default means no home directory is passed to the core.
rpc::StartParams start_params(std::string arg, std::optional<std::string> home_dir = {}) {
  return rpc::StartParams{testcore_path(), std::move(arg), std::move(home_dir)};
}

// The report that the test core wrote for "report:TAG", as key=value lines.
std::map<std::string, std::string> read_report(const std::string& tag) {
  // Reports sit in testcore-reports beside the test core, one file per tag.
  const auto path = win::to_wide(testcore_dir() + "\\testcore-reports\\" + tag + ".txt");
  std::ifstream in(path->c_str(), std::ios::binary);
  std::map<std::string, std::string> report;
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may itself contain '='.
    const auto eq = line.find('=');
    report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

void remove_report(const std::string& tag) {
  const auto path = win::to_wide(testcore_dir() + "\\testcore-reports\\" + tag + ".txt");
  ::DeleteFileW(path->c_str());
}

// A file in the temporary folder with the given bytes; removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& name, const std::string& bytes) {
    wchar_t dir[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, dir);
    // GetTempPathW's result ends in a backslash, so the name is appended directly.
    path_ = win::from_wide(dir) + name;
    std::ofstream out(win::to_wide(path_)->c_str(), std::ios::binary);
    out << bytes;
  }
  ~TempFile() { ::DeleteFileW(win::to_wide(path_)->c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Binary mode keeps the bytes unchanged, so a copy of the test core stays an exact copy.
std::string file_bytes(const std::string& windows_path) {
  std::ifstream in(win::to_wide(windows_path)->c_str(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved first so TearDown can restore whatever hook a test replaced.
    saved_hooks_ = core_hooks();
    // A core left from an earlier test would otherwise be replaced and skew process counts and the
    // log.
    stop_core();
    recent_log().clear();
  }
  void TearDown() override {
    stop_core();
    core_hooks() = saved_hooks_;
    // Fails the test if any test core process is still running after 20 s.
    EXPECT_TRUE(wait_until([] { return running_testcores().empty(); })) << "a test core outlived";
  }

 private:
  CoreHooks saved_hooks_{};
};

// For each argument the built command line has to decode into exactly two arguments, the path and
// the argument unchanged; cases cover empty, spaces, tabs, quotes, backslashes before a quote or
// at the end, and UTF-8 text.
TEST(CoreCommandLineDecoding, CommandLineToArgvWGivesTheArgumentBack) {
  const std::string args[] = {"",
                              "plain",
                              "a b",
                              "a\tb",
                              " ",
                              "say \"hi\"",
                              "a\"b",
                              "\\\\server\\share",
                              "a\\\"b",
                              "a\\\\\"b",
                              "dir\\",
                              "my dir\\",
                              "my dir\\\\",
                              "\"",
                              "\\\"",
                              "a\\b c",
                              "\xC3\xA4 \xE2\x82\xAC",
                              "trailing \\\\\\"};
  for (const std::string& arg : args) {
    const auto line = win::to_wide(build_core_command_line(R"(C:\my apps\core.exe)", arg));
    int argc = 0;
    // CommandLineToArgvW allocates the array in a single block that is released with LocalFree.
    win::UniqueLocal<wchar_t**> argv(::CommandLineToArgvW(line->c_str(), &argc));
    ASSERT_EQ(argc, 2) << arg;
    EXPECT_EQ(win::from_wide(argv.get()[0]), R"(C:\my apps\core.exe)");
    EXPECT_EQ(win::from_wide(argv.get()[1]), arg);
  }
}

// Each bad path gives a returned message identical to the single logged line: relative,
// drive-relative, rooted without a drive, a '..' component, a missing file (error 2) and an
// embedded NUL; no test core may start.
TEST_F(CoreTest, RefusesBadPathsBeforeOpeningAnythingAndLogsTheFailure) {
  struct Case {
    std::string path;
    std::string failure;
  };
  const Case cases[] = {
      {"kest-testcore.exe", "core path must be absolute"},
      {"C:kest-testcore.exe", "core path must be absolute"},
      {"\\apps\\kest-testcore.exe", "core path must be absolute"},
      {testcore_dir() + "\\..\\testcore\\kest-testcore.exe", "core path must not contain '..'"},
      {testcore_dir() + "\\no-such-core.exe", "Failed to open file: " + win::os_error_text(2)},
      {testcore_path() + std::string(1, '\0') + "x",
       "Failed to open file: strings passed to WinAPI cannot contain NULs"},
  };
  for (const Case& c : cases) {
    recent_log().clear();
    EXPECT_EQ(start_core(rpc::StartParams{c.path, "sleep", {}}), c.failure);
    EXPECT_EQ(recent_logs(), Lines{c.failure});
  }
  EXPECT_TRUE(running_testcores().empty());
}

TEST_F(CoreTest, AFileHeldOpenForWritingCannotBeOpened) {
  // The writer grants read sharing, yet the expected sharing violation shows that the core's own
  // open does not share with a writer.
  TempFile copy("kest-ops-held.exe", file_bytes(testcore_path()));
  win::UniqueHandle writer(::CreateFileW(win::to_wide(copy.path())->c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         0, nullptr));
  ASSERT_TRUE(writer.valid());
  const std::string expected =
      "Failed to open file: " + win::os_error_text(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(start_core(rpc::StartParams{copy.path(), "sleep", {}}), expected);
  EXPECT_EQ(recent_logs(), Lines{expected});
}

// A file with a different digest is refused with a message naming both digests, and the core
// already running is left alone.
TEST_F(CoreTest, ADigestMismatchNamesBothDigestsAndLeavesTheRunningCoreRunning) {
  ASSERT_EQ(start_core(start_params("sleep")), "");
  const win::UniqueHandle running = supervised_core();
  ASSERT_TRUE(running.valid());

  TempFile other("kest-ops-other.exe", "hello");
  TempFile empty("kest-ops-empty.exe", "");
  // Each pair is a file and the digest of its bytes, "hello" and nothing, which the refusal
  // message has to quote.
  const std::pair<const TempFile*, std::string> cases[] = {
      {&other, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {&empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& [file, digest] : cases) {
    recent_log().clear();
    const std::string expected =
        "The SHA256 hash of the program requesting execution is: " + digest +
        ". The helper program only allows execution of applications "
        "with the SHA256 hash: " +
        std::string(EXPECTED_CORE_DIGEST) + ".";
    EXPECT_EQ(start_core(rpc::StartParams{file->path(), "sleep", {}}), expected);
    EXPECT_EQ(recent_logs(), Lines{expected});
  }
  // The refused starts neither stopped the first core nor took its place in the slot.
  EXPECT_TRUE(is_running(running.get()));
  EXPECT_EQ(running_testcores().size(), 1u);
  const win::UniqueHandle still = supervised_core();
  EXPECT_EQ(::GetProcessId(still.get()), ::GetProcessId(running.get()));
}

// What the process-creation hook last received, for comparison with what start_core meant to
// launch.
struct CreationRecord {
  std::wstring application;
  std::wstring command_line;
  DWORD flags = 0;
};
CreationRecord g_creation;

BOOL WINAPI recording_create_process(LPCWSTR application, LPWSTR command_line,
                                     LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                                     BOOL inherit, DWORD flags, LPVOID env, LPCWSTR dir,
                                     LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  // Null arguments are recorded as empty strings; the call is then forwarded to the real
  // CreateProcessW, so the core really starts.
  g_creation = {application ? application : L"", command_line ? command_line : L"", flags};
  return ::CreateProcessW(application, command_line, pa, ta, inherit, flags, env, dir, startup,
                          info);
}

// The core is launched by the final path of the opened and hashed file, not by the given string:
// forward slashes and a "." component are resolved there, while the command line keeps the given
// spelling in quotes and the flags are exactly CREATE_UNICODE_ENVIRONMENT.
TEST_F(CoreTest, StartsTheFinalPathOfTheHashedFileWithTheCommandLineAsGiven) {
  core_hooks().create_process = &recording_create_process;
  // Forward slashes and a "." component: the same file, named differently.
  std::string given = testcore_dir() + "\\.\\kest-testcore.exe";
  for (char& c : given) {
    if (c == '\\') c = '/';
  }
  ASSERT_EQ(start_core(rpc::StartParams{given, "sleep", {}}), "");

  win::UniqueHandle file(::CreateFileW(win::to_wide(testcore_path())->c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  wchar_t final_path[1024];
  const DWORD n = ::GetFinalPathNameByHandleW(file.get(), final_path, 1024, VOLUME_NAME_DOS);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(g_creation.application, std::wstring(final_path, n));
  EXPECT_EQ(g_creation.application.substr(0, 4), L"\\\\?\\");
  EXPECT_EQ(g_creation.command_line, *win::to_wide("\"" + given + "\" sleep"));
  EXPECT_EQ(g_creation.flags, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
  EXPECT_EQ(running_testcores().size(), 1u);
}

std::wstring g_fake_final_path;

DWORD WINAPI fake_final_path(HANDLE, LPWSTR buffer, DWORD size, DWORD) {
  // Follows GetFinalPathNameByHandleW: a buffer too small gets the needed size including the
  // terminator, so the caller sees a larger number and can retry; otherwise the length without the
  // terminator.
  if (g_fake_final_path.size() >= size) return static_cast<DWORD>(g_fake_final_path.size() + 1);
  g_fake_final_path.copy(buffer, g_fake_final_path.size());
  buffer[g_fake_final_path.size()] = L'\0';
  return static_cast<DWORD>(g_fake_final_path.size());
}

// Each faked final path is a UNC share, a volume GUID path without a drive letter or a plain UNC
// name, one of them over 400 characters; each is refused while the running core keeps running.
TEST_F(CoreTest, RefusesAFinalPathThatIsNotOnALocalDriveWithoutStoppingTheCore) {
  ASSERT_EQ(start_core(start_params("sleep")), "");
  const win::UniqueHandle running = supervised_core();
  core_hooks().get_final_path = &fake_final_path;
  const std::wstring refused[] = {
      L"\\\\?\\UNC\\server\\share\\kest-testcore.exe",
      L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\kest-testcore.exe",
      L"\\\\server\\share\\kest-testcore.exe",
      std::wstring(L"\\\\?\\UNC\\") + std::wstring(400, L'x') + L"\\kest-testcore.exe",
  };
  for (const std::wstring& final_path : refused) {
    g_fake_final_path = final_path;
    recent_log().clear();
    EXPECT_EQ(start_core(start_params("sleep")), "core path must be on a local volume");
    EXPECT_EQ(recent_logs(), Lines{"core path must be on a local volume"});
    EXPECT_TRUE(is_running(running.get()));
  }
  // The real, local final path through the same seam is accepted, and the old core replaced.
  wchar_t real[1024];
  win::UniqueHandle file(::CreateFileW(win::to_wide(testcore_path())->c_str(), GENERIC_READ,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // Flags 0 means a normalized path with a DOS volume name, the same form as the real lookup, so
  // the fake seam itself is shown to pass a local path.
  g_fake_final_path.assign(real, ::GetFinalPathNameByHandleW(file.get(), real, 1024, 0));
  EXPECT_EQ(start_core(start_params("sleep")), "");
  // The accepted start replaced the earlier core, which has ended.
  EXPECT_FALSE(is_running(running.get()));
}

TEST_F(CoreTest, ARestartReplacesTheCoreAndTheSlotHoldsOnlyTheNewOne) {
  ASSERT_EQ(start_core(start_params("sleep")), "");
  const win::UniqueHandle first = supervised_core();
  ASSERT_EQ(start_core(start_params("sleep")), "");
  const win::UniqueHandle second = supervised_core();
  EXPECT_FALSE(is_running(first.get()));
  EXPECT_EQ(exit_code_of(first.get()), 1u) << "stopped by termination with exit code 1";
  EXPECT_TRUE(is_running(second.get()));
  // Only the new core remains among running test core processes.
  EXPECT_EQ(running_testcores(), std::vector<DWORD>{::GetProcessId(second.get())});
  EXPECT_TRUE(recent_logs().empty()) << "success writes no line";
}

// Lines end at CRLF or LF and an empty line is kept; forwarding stops at the first line that is
// not UTF-8, so the lines after it never arrive, and a 65535-character line arrives whole.
TEST_F(CoreTest, StandardErrorLinesArriveInOrderAndStopAtTheFirstNonUtf8Line) {
  struct Case {
    const char* arg;
    Lines lines;
  };
  const Case cases[] = {
      {"emit:abc", {"a", "b", "c"}},
      {"emit:mixed", {"crlf", "lf", "", "\xC3\xA4\xE2\x82\xAC", "last"}},
      {"emit:badutf8", {"first", "second"}},
      {"emit:long", {std::string(65535, 'x'), "after long"}},
  };
  for (const Case& c : cases) {
    recent_log().clear();
    ASSERT_EQ(start_core(start_params(c.arg)), "");
    const win::UniqueHandle core = supervised_core();
    // Waits for the core to end, then for at least the expected number of lines.
    EXPECT_TRUE(wait_until([&] { return !is_running(core.get()); }));
    EXPECT_TRUE(wait_until([&] { return recent_logs().size() >= c.lines.size(); }));
    ::Sleep(200);  // a line after the expected ones would show up here
    EXPECT_EQ(recent_logs(), c.lines) << c.arg;
  }
}

// SAFE_PATHS is set in the helper's environment under various case spellings or not at all, and
// home_dir is given or not; the report shows that without home_dir the helper's value passes
// through, while a home_dir, even an empty one, replaces it.
TEST_F(CoreTest, PassesTheArgumentAndTheEnvironmentWithSafePathsReplaced) {
  struct Case {
    const wchar_t* outer_name;  // variable set in the helper's environment, or nullptr
    std::optional<std::string> home_dir;
    std::string seen;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, "absent"},
      {L"safe_paths", std::nullopt, "set:outer value"},
      {nullptr, std::string(), "set:"},
      {L"Safe_Paths", std::string(), "set:"},
      {L"SAFE_PATHS", std::string("C:\\Users\\\xC3\xA4 b\\"), "set:C:\\Users\\\xC3\xA4 b\\"},
      {nullptr, std::string("Z:\\home"), "set:Z:\\home"},
  };
  int n = 0;
  for (const Case& c : cases) {
    ::SetEnvironmentVariableW(L"SAFE_PATHS", nullptr);
    if (c.outer_name) ::SetEnvironmentVariableW(c.outer_name, L"outer value");
    const std::string tag = "env" + std::to_string(n++);
    remove_report(tag);
    // Quotes, a backslash before a space and a trailing backslash all arrive as one argument, so
    // argc is 1.
    const std::string arg = "report:" + tag + " a \"b\" c\\ \\";
    ASSERT_EQ(start_core(start_params(arg, c.home_dir)), "");
    const win::UniqueHandle core = supervised_core();
    ASSERT_TRUE(wait_until([&] { return !is_running(core.get()); }));
    EXPECT_EQ(exit_code_of(core.get()), 0u);
    auto report = read_report(tag);
    EXPECT_EQ(report["argc"], "1");
    EXPECT_EQ(report["arg"], arg);
    EXPECT_EQ(report["SAFE_PATHS"], c.seen) << tag;
    EXPECT_EQ(report["HELPER_AUTH_KEY"], "absent");
  }
  ::SetEnvironmentVariableW(L"SAFE_PATHS", nullptr);

  // An empty argument reaches the core as one empty argument.
  core_hooks().create_process = &recording_create_process;
  ASSERT_EQ(start_core(start_params("")), "");
  // An empty argument becomes a quoted empty string after the quoted path.
  EXPECT_EQ(g_creation.command_line, *win::to_wide("\"" + testcore_path() + "\" \"\""));
}

// A NUL in the argument or in the home directory fails the start only after the running core was
// stopped, leaving the slot empty and no test core running.
TEST_F(CoreTest, ANulInTheArgumentFailsAfterTheRunningCoreWasStopped) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("a\0b", 3), std::nullopt},
      {"sleep", std::string("x\0", 2)},
  };
  for (const auto& [arg, home_dir] : cases) {
    ASSERT_EQ(start_core(start_params("sleep")), "");
    const win::UniqueHandle running = supervised_core();
    recent_log().clear();
    EXPECT_EQ(start_core(start_params(arg, home_dir)), "nul byte found in provided data");
    EXPECT_EQ(recent_logs(), Lines{"nul byte found in provided data"});
    EXPECT_FALSE(is_running(running.get()));
    EXPECT_FALSE(supervised_core().valid());
    EXPECT_TRUE(running_testcores().empty());
  }
}

// Stopping a core that has already exited returns empty and keeps its exit code 7, stopping with
// no core also returns empty, and two stops at once both return empty; none of these logs a line.
TEST_F(CoreTest, StoppingAnEndedCoreOrStoppingTwiceAtOnceReturnsEmpty) {
  ASSERT_EQ(start_core(start_params("exit:7")), "");
  const win::UniqueHandle ended = supervised_core();
  ASSERT_TRUE(wait_until([&] { return !is_running(ended.get()); }));
  recent_log().clear();
  EXPECT_EQ(stop_core(), "");
  EXPECT_EQ(exit_code_of(ended.get()), 7u) << "termination of an ended core changes nothing";
  EXPECT_FALSE(supervised_core().valid());
  EXPECT_EQ(stop_core(), "") << "no core";
  EXPECT_TRUE(recent_logs().empty());

  ASSERT_EQ(start_core(start_params("sleep")), "");
  const win::UniqueHandle running = supervised_core();
  // Starts as "x" so a result left unwritten is told apart from an empty one.
  std::string results[2] = {"x", "x"};
  std::thread a([&] { results[0] = stop_core(); });
  std::thread b([&] { results[1] = stop_core(); });
  a.join();
  b.join();
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "");
  EXPECT_FALSE(is_running(running.get()));
  EXPECT_FALSE(supervised_core().valid());
  EXPECT_TRUE(recent_logs().empty());
}

// All twenty starts succeed, yet just one test core process remains, the supervised one; every
// core replaced along the way has ended.
TEST_F(CoreTest, TwentyConcurrentStartsLeaveExactlyOneSupervisedCore) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(20, "x");
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&results, i] { results[i] = start_core(start_params("sleep")); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  const win::UniqueHandle core = supervised_core();
  ASSERT_TRUE(core.valid());
  EXPECT_TRUE(is_running(core.get()));
  EXPECT_EQ(running_testcores(), std::vector<DWORD>{::GetProcessId(core.get())});
}

// Fails as CreateThread does on low memory, returning null with ERROR_NOT_ENOUGH_MEMORY as the
// last error, which the expected message quotes.
HANDLE WINAPI failing_create_thread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                    DWORD, LPDWORD) {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// When the output-forwarding thread cannot start, the core that was just started is ended and the
// slot left empty.
TEST_F(CoreTest, ACoreWhoseOutputCannotBeForwardedIsEndedAndTheSlotLeftEmpty) {
  core_hooks().create_thread = &failing_create_thread;
  const std::string expected =
      "Failed to start core output forwarding: " + win::os_error_text(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(start_core(start_params("sleep")), expected);
  EXPECT_EQ(recent_logs(), Lines{expected});
  EXPECT_FALSE(supervised_core().valid());
  EXPECT_TRUE(running_testcores().empty());
}

// The Dev variant ends the whole process, so its helper side runs in a child test process that
// writes RecentLog to a file just before it ends.
std::atomic<int> g_exit_requests{0};

// Counts exit requests instead of ending the test process.
void record_exit(UINT) {
  ++g_exit_requests;
}

// Writes the recent log to the file named by KEST_DEV_CHILD_LOG, closing it before ExitProcess,
// since ExitProcess does not unwind the stack and the stream would otherwise not be flushed.
void log_and_exit(UINT code) {
  std::wstring log_file(1024, L'\0');
  log_file.resize(::GetEnvironmentVariableW(L"KEST_DEV_CHILD_LOG", log_file.data(), 1024));
  std::ofstream out(log_file.c_str(), std::ios::binary);
  for (const auto& line : recent_logs()) out << line << '\n';
  out.close();
  ::ExitProcess(code);
}

// Makes the core code treat this process as the Dev variant.
bool dev_variant() {
  return true;
}

// Disabled so ordinary runs skip it; the parent runs it with --gtest_also_run_disabled_tests. The
// monitor has to end the process through the hook once the core ends; if 30 s pass first, the
// child fails.
TEST(CoreDevChild, DISABLED_StartsACoreAndWaitsForTheMonitor) {
  char arg[64] = {};
  ::GetEnvironmentVariableA("KEST_DEV_CHILD_ARG", arg, sizeof arg);
  core_hooks().is_dev_variant = &dev_variant;
  core_hooks().exit_process = &log_and_exit;
  ASSERT_EQ(start_core(start_params(arg)), "");
  ::Sleep(30000);
  FAIL() << "the monitor did not end the process";
}

// The child's core either exits with 3 or emits lines and then crashes; each time the child has to
// end with exit code 0, and its last two log lines name the core's exit status and the Dev exit.
TEST(CoreDevVariant, ACoreThatExitsEndsTheHelperWithExitCodeZero) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit:3", "exit code: 3"},
      {"emit:abc,crash", "exit code: 0xc0000005"},
  };
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Opening the log for writing truncates it, so each child run starts from an empty file.
  TempFile log("kest-ops-dev-child.log", "");
  for (const auto& [arg, status] : cases) {
    ::SetEnvironmentVariableW(L"KEST_DEV_CHILD_LOG", win::to_wide(log.path())->c_str());
    ::SetEnvironmentVariableA("KEST_DEV_CHILD_ARG", arg.c_str());
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests "
                           L"--gtest_filter=CoreDevChild.DISABLED_StartsACoreAndWaitsForTheMonitor";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handles are inherited, but the null environment argument passes this process's current
    // environment, including the two variables just set.
    ASSERT_TRUE(::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &info));
    win::UniqueHandle child(info.hProcess);
    win::UniqueHandle child_thread(info.hThread);
    ASSERT_EQ(::WaitForSingleObject(child.get(), 60000), WAIT_OBJECT_0);
    EXPECT_EQ(exit_code_of(child.get()), 0u) << arg;
    std::vector<std::string> lines;
    std::istringstream in(file_bytes(log.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << arg;
    // Forwarded core lines such as the emitted ones come before these last two.
    EXPECT_EQ(lines[lines.size() - 2], "Core process exited: " + status);
    EXPECT_EQ(lines.back(), "Dev helper service exiting after core exit");
  }
  ::SetEnvironmentVariableW(L"KEST_DEV_CHILD_LOG", nullptr);
  ::SetEnvironmentVariableW(L"KEST_DEV_CHILD_ARG", nullptr);
}

// Outside the Dev variant, 1.2 s after the core exits, no monitor is running.
TEST_F(CoreTest, NoMonitorRunsOutsideTheDevVariant) {
  ASSERT_EQ(start_core(start_params("exit:3")), "");
  ::Sleep(1200);
  EXPECT_FALSE(dev_monitor_running());
  EXPECT_EQ(stop_core(), "");
}

// Runs last among the in-process tests: once a Dev monitor has run, none starts again.
TEST_F(CoreTest, ZDevMonitorSurvivesRestartsAndEndsQuietlyAfterAStop) {
  core_hooks().is_dev_variant = &dev_variant;
  core_hooks().exit_process = &record_exit;
  ASSERT_EQ(start_core(start_params("sleep")), "");
  // The first start in the Dev variant starts the monitor.
  ASSERT_TRUE(dev_monitor_running());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(start_core(start_params("sleep")), "");
    ::Sleep(300);
    // Restarts end the replaced cores, yet the monitor keeps running and requests no exit for
    // them.
    EXPECT_TRUE(dev_monitor_running()) << "restart " << i;
  }
  EXPECT_EQ(stop_core(), "");
  EXPECT_TRUE(wait_until([] { return !dev_monitor_running(); }));
  // Neither the replaced cores nor the stopped one led to an exit request.
  EXPECT_EQ(g_exit_requests, 0);

  // A core started later is not watched: its exit does not end the process.
  ASSERT_EQ(start_core(start_params("exit:3")), "");
  const win::UniqueHandle later = supervised_core();
  ASSERT_TRUE(wait_until([&] { return !is_running(later.get()); }));
  ::Sleep(1200);
  EXPECT_FALSE(dev_monitor_running());
  EXPECT_EQ(g_exit_requests, 0);
  // The ended core stays in the slot.
  EXPECT_TRUE(supervised_core().valid()) << "the ended core stays in the slot";
}

}  // namespace
}  // namespace kest::ops
