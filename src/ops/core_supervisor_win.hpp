#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "win/unique_handle.hpp"

namespace kest::ops {

// What the helper keeps of a started core; releasing it closes its handles, it does not stop
// the process.
struct CoreProcess {
  win::UniqueHandle process;
  win::UniqueHandle thread;
  win::UniqueHandle stderr_read;  // empty once handed to forward_core_output
};

// The process-wide owner of the running core: every access to the slot holds the mutex.
struct CoreSupervisor {
  std::mutex mutex;
  std::optional<CoreProcess> slot;
};

// The process-wide supervisor, created empty on first use.
CoreSupervisor& core_supervisor();

// With the supervisor's mutex held: terminates the core in `slot` (exit code 1, failure
// ignored), waits for its end without a time limit and releases it, leaving the slot empty.
void stop_core_locked(std::optional<CoreProcess>& slot);

// Reads the core's standard error until it ends and appends each line to RecentLog, stopping at
// the first line that is not UTF-8; closes the read end.
void forward_core_output(win::UniqueHandle read_end);

// Starts forward_core_output on its own thread; nothing on success, else the failure text (the
// read end is then closed).
std::optional<std::string> start_output_forwarding(win::UniqueHandle read_end);

// In the Dev variant, starts the one monitor thread of the process if it was never started;
// nothing on success (or when nothing is to be done), else the failure text.
std::optional<std::string> start_dev_monitor();

// The monitor thread's body: every 500 ms, ends quietly when the slot is empty, ends the
// process (code 0) when the core has exited, or (code 1) when the check fails.
void watch_core_exit();

// Replaceable system calls of core supervision and launch, so that tests can observe them.
struct CoreHooks {
  bool (*is_dev_variant)();
  void (*exit_process)(UINT exit_code);
  BOOL(WINAPI* create_process)
  (LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
   LPSTARTUPINFOW, LPPROCESS_INFORMATION);
  DWORD(WINAPI* get_final_path)(HANDLE, LPWSTR, DWORD, DWORD);
  HANDLE(WINAPI* create_thread)
  (LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
};

// The hooks in use; tests change them before they start a core.
CoreHooks& core_hooks();

// True while the Dev monitor thread runs (for tests).
bool dev_monitor_running();

}  // namespace kest::ops
