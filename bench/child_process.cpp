/*
 * Starts and owns child programs on Windows. start_child creates the process, closes its thread
 * handle at once and hands the process handle to a ChildProcess. When that object is released, the
 * process is terminated and waited for, for up to ten seconds.
 */
#include "child_process.hpp"

#include <vector>

namespace kest::bench {

ChildProcess::~ChildProcess() {
  // A default-built or moved-from object holds no handle and ends nothing.
  if (!process_) return;
  ::TerminateProcess(process_.get(), 0);
  ::WaitForSingleObject(process_.get(), 10000);
}

bool ChildProcess::running() const {
  return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

std::optional<ChildProcess> start_child(const std::wstring& command_line) {
  // CreateProcessW may write into the command line, so it gets a writable copy with a null
  // terminator.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return std::nullopt;
  }
  // Wrapped only so that the thread handle is closed on return.
  win::UniqueHandle thread(info.hThread);
  return ChildProcess(win::UniqueHandle(info.hProcess));
}

std::wstring program_directory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // On truncation the call returns the full buffer size, so the loop doubles the buffer until n
    // < size; a result of 0 falls back to the current directory.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L".\\";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L".\\" : path.substr(0, slash + 1);
}

}  // namespace kest::bench
