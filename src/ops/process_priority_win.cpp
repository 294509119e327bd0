/*
 * Changes the priority class of each running process whose name matches, walking a system snapshot
 * of processes. Each entry's name is decoded with process_entry_name and compared with
 * process_name_matches. Each match is opened with permission to set information, its class is set,
 * and every outcome is pushed to the recent log. The call succeeds if at least one process
 * changed, even when other matches failed.
 */
#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>  // after windows.h, which it needs

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "ops/priority.hpp"
#include "ops/process_name.hpp"
#include "ops/recent_log.hpp"
#include "win/os_error.hpp"
#include "win/unique_handle.hpp"

namespace kest::ops {

namespace {

// Pins the structure size that dwSize reports to the snapshot functions below.
static_assert(sizeof(PROCESSENTRY32W) == 568, "the process entry has the size the system expects");

std::string win_error(DWORD code) {
  return win::win_error_text(static_cast<std::int32_t>(code));
}

std::u16string_view name_field(const PROCESSENTRY32W& entry) {
  // The view spans the whole fixed array, including the terminator and padding. Trimming is left
  // to process_entry_name.
  return {reinterpret_cast<const char16_t*>(entry.szExeFile), std::size(entry.szExeFile)};
}

}  // namespace

std::string set_process_priority(const std::string& process_name, bool enable) {
  const DWORD priority_class = enable ? ABOVE_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
  const char* level = enable ? "above normal" : "normal";

  const win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // When the handle is empty, the last error is read at once, before any other call can replace
  // it.
  if (!snapshot) return "Failed to create snapshot: " + win_error(::GetLastError());

  PROCESSENTRY32W entry{};
  // dwSize must be set before the first Process32FirstW call.
  entry.dwSize = sizeof entry;
  bool changed = false;
  // The loop ends as soon as Process32FirstW or Process32NextW returns FALSE. The end of the list
  // and a failure are treated alike.
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;) {
    const std::string name = process_entry_name(name_field(entry));
    if (process_name_matches(name, process_name)) {
      const DWORD pid = entry.th32ProcessID;
      // The only access requested is PROCESS_SET_INFORMATION, which SetPriorityClass needs. The
      // handle closes at the end of this branch.
      const win::UniqueHandle process(::OpenProcess(PROCESS_SET_INFORMATION, FALSE, pid));
      if (!process) {
        push_log("Failed to open process " + std::to_string(pid) + ": " +
                 win_error(::GetLastError()));
      } else if (::SetPriorityClass(process.get(), priority_class)) {
        push_log("Set priority for " + process_name + " (PID: " + std::to_string(pid) + ") to " +
                 level);
        // Only a successful SetPriorityClass counts. A failure to open or to set is logged, and
        // the scan goes on to later entries.
        changed = true;
      } else {
        push_log("Failed to set priority for " + process_name + ": " + win_error(::GetLastError()));
      }
    }
    // The name field is cleared before each entry so that no rest of a longer earlier name
    // stays behind the new name's terminating NUL.
    std::fill(std::begin(entry.szExeFile), std::end(entry.szExeFile), L'\0');
    more = ::Process32NextW(snapshot.get(), &entry);
  }
  // An empty string means success. The "not found" text is also returned when matches existed but
  // none of them could be changed.
  if (changed) return {};
  return "Process " + process_name + " not found";
}

}  // namespace kest::ops
