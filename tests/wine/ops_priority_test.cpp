/*
 * Tests set_process_priority against two live copies of the test core, copied to a temporary file
 * under an executable name of their own so that a process lookup finds exactly those two. The
 * fixture copies the binary, launches both copies, and clears the recent log; teardown terminates
 * each copy, waits for it to exit, then deletes the file. One test raises and then restores the
 * priority class and checks the log lines against snapshot order. The other checks that near-miss
 * names are reported as not found, log nothing and leave both processes unchanged.
 */
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ops/priority.hpp"
#include "ops/recent_log.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::ops {
namespace {

using Lines = std::vector<std::string>;

// Turns a Unix path into one on Wine's Z: drive, which maps to the Unix root by default:
// "/tmp/core" becomes "Z:\tmp\core".
std::string windows_path(std::string unix_path) {
  for (char& c : unix_path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + unix_path;
}

// Process ids listed under `name` (compared exactly), in snapshot order.
std::vector<DWORD> snapshot_ids(const std::wstring& name) {
  std::vector<DWORD> ids;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW requires dwSize to hold the structure size before the first call.
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    // The wstring comparison is case-sensitive, so callers pass the lower-case name the copy was
    // created with.
    if (name == entry.szExeFile) ids.push_back(entry.th32ProcessID);
  }
  return ids;
}

// Two running copies of the test core under a name of their own ("kestprioapp.exe").
class PriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t dir[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, dir);
    program_ = std::wstring(dir) + L"kestprioapp.exe";
    const auto source = win::to_wide(windows_path(KEST_TESTCORE_EXE));
    // FALSE lets the copy overwrite a file left behind by an earlier run.
    ASSERT_TRUE(::CopyFileW(source->c_str(), program_.c_str(), FALSE));
    for (auto& copy : copies_) {
      std::wstring command = L"\"" + program_ + L"\" sleep";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      ASSERT_TRUE(::CreateProcessW(program_.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &info));
      // Only the process handle is kept; wrapping the thread handle closes it at the end of each
      // iteration.
      copy = win::UniqueHandle(info.hProcess);
      win::UniqueHandle thread(info.hThread);
    }
    // Clearing here means the tests compare only lines they caused themselves.
    recent_log().clear();
  }
  // Each copy is waited for before the file is deleted, because Windows refuses to delete the
  // executable of a running process.
  void TearDown() override {
    for (auto& copy : copies_) {
      ::TerminateProcess(copy.get(), 0);
      ::WaitForSingleObject(copy.get(), INFINITE);
    }
    ::DeleteFileW(program_.c_str());
  }

  std::wstring program_;
  win::UniqueHandle copies_[2];
};

TEST_F(PriorityTest, EveryMatchGetsTheClassInSnapshotOrder) {
  const std::vector<DWORD> order = snapshot_ids(L"kestprioapp.exe");
  ASSERT_EQ(order.size(), 2u);
  struct Case {
    bool enable;
    DWORD priority_class;
    const char* level;
  };
  for (const Case& c : {Case{true, ABOVE_NORMAL_PRIORITY_CLASS, "above normal"},
                        Case{false, NORMAL_PRIORITY_CLASS, "normal"}}) {
    recent_log().clear();
    // The name differs in case from the file, so the lookup must ignore case while the log repeats
    // the name as received; an empty return means success.
    EXPECT_EQ(set_process_priority("KESTPRIOAPP.EXE", c.enable), "");
    for (const auto& copy : copies_) EXPECT_EQ(::GetPriorityClass(copy.get()), c.priority_class);
    Lines expected;
    // One line per process, in the order snapshot_ids saw them, so the order of the log lines is
    // checked too.
    for (DWORD pid : order) {
      expected.push_back("Set priority for KESTPRIOAPP.EXE (PID: " + std::to_string(pid) + ") to " +
                         c.level);
    }
    EXPECT_EQ(recent_logs(), expected);
  }
}

TEST_F(PriorityTest, ANameThatMatchesNothingIsNotFoundAsReceived) {
  // Missing extension, truncated extension, trailing space, empty name, and a name with a
  // non-ASCII UTF-8 letter: none may match.
  for (const std::string name :
       {"kestprioapp", "kestprioapp.ex", "kestprioapp.exe ", "", "k\xC3\xA4stprioapp.exe"}) {
    // The message echoes the name unchanged, so the empty name gives "Process  not found".
    EXPECT_EQ(set_process_priority(name, true), "Process " + name + " not found");
  }
  EXPECT_TRUE(recent_logs().empty());
  for (const auto& copy : copies_) EXPECT_EQ(::GetPriorityClass(copy.get()), NORMAL_PRIORITY_CLASS);
}

}  // namespace
}  // namespace kest::ops
