#include "ops/core_supervisor_win.hpp"

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include "common/utf.hpp"
#include "ops/exit_status.hpp"
#include "ops/line_splitter.hpp"
#include "ops/recent_log.hpp"
#include "service/config.hpp"
#include "win/os_error.hpp"

namespace kest::ops {

namespace {

constexpr DWORD kReadBufferBytes = 8192;
constexpr DWORD kMonitorPeriodMs = 500;

// The Dev variant as the service configuration resolves it from the process environment.
bool dev_variant_from_config() {
  return service::is_dev_variant();
}

void exit_process(UINT exit_code) {
  ::ExitProcess(exit_code);
}

std::atomic<bool> dev_monitor_started{false};
std::atomic<bool> dev_monitor_active{false};

DWORD WINAPI forward_thread_main(void* param) noexcept {
  win::UniqueHandle read_end(static_cast<HANDLE>(param));
  try {
    forward_core_output(std::move(read_end));
  } catch (...) {
    // Out of memory while forwarding: the output is no longer read, as after a read error.
  }
  return 0;
}

DWORD WINAPI monitor_thread_main(void*) noexcept {
  try {
    watch_core_exit();
  } catch (...) {
    // push_log could not allocate; the monitor has nothing better to do than to end.
  }
  dev_monitor_active = false;
  return 0;
}

// Starts `body(param)` on a new thread nobody waits for; nothing on success, else the
// Win32 error code.
std::optional<DWORD> start_detached_thread(LPTHREAD_START_ROUTINE body, void* param) {
  win::UniqueHandle thread(core_hooks().create_thread(nullptr, 0, body, param, 0, nullptr));
  if (!thread) return win::last_error();
  return std::nullopt;
}

}  // namespace

CoreHooks& core_hooks() {
  static CoreHooks hooks{&dev_variant_from_config, &exit_process, &::CreateProcessW,
                         &::GetFinalPathNameByHandleW, &::CreateThread};
  return hooks;
}

CoreSupervisor& core_supervisor() {
  static CoreSupervisor supervisor;
  return supervisor;
}

void stop_core_locked(std::optional<CoreProcess>& slot) {
  if (!slot) return;
  CoreProcess core = std::move(*slot);
  slot.reset();
  // A core that has ended already refuses termination; the wait below still succeeds.
  ::TerminateProcess(core.process.get(), 1);
  ::WaitForSingleObject(core.process.get(), INFINITE);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(core.process.get(), &exit_code);
}

std::string stop_core() {
  CoreSupervisor& supervisor = core_supervisor();
  std::lock_guard lock(supervisor.mutex);
  stop_core_locked(supervisor.slot);
  return {};
}

void stop_core_for_exit() {
  CoreSupervisor& supervisor = core_supervisor();
  // Never unlocked: the caller ends the process next, and a start that waits for the lock
  // must not create a core in between.
  supervisor.mutex.lock();
  stop_core_locked(supervisor.slot);
}

void forward_core_output(win::UniqueHandle read_end) {
  std::array<char, kReadBufferBytes> buffer;
  LineSplitter splitter;
  auto forward = [](std::string_view line) {
    if (validate_utf8(line)) return false;
    push_log(std::string(line));
    return true;
  };
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(read_end.get(), buffer.data(), kReadBufferBytes, &got, nullptr)) {
      // A broken pipe is the end of the stream (the core has ended); other errors end quietly.
      if (win::last_error() != ERROR_BROKEN_PIPE) return;
      break;
    }
    if (got == 0) break;
    if (!splitter.feed(std::string_view(buffer.data(), got), forward)) return;
  }
  splitter.finish(forward);
}

std::optional<std::string> start_output_forwarding(win::UniqueHandle read_end) {
  if (auto error = start_detached_thread(&forward_thread_main, read_end.get())) {
    return "Failed to start core output forwarding: " + win::os_error_text(*error);
  }
  read_end.release();  // now owned by the thread
  return std::nullopt;
}

std::optional<std::string> start_dev_monitor() {
  if (!core_hooks().is_dev_variant()) return std::nullopt;
  if (dev_monitor_started.exchange(true)) return std::nullopt;
  dev_monitor_active = true;
  if (auto error = start_detached_thread(&monitor_thread_main, nullptr)) {
    // No monitor runs, so a later start may try again.
    dev_monitor_active = false;
    dev_monitor_started = false;
    return "Failed to start core monitor: " + win::os_error_text(*error);
  }
  return std::nullopt;
}

bool dev_monitor_running() {
  return dev_monitor_active;
}

void watch_core_exit() {
  CoreSupervisor& supervisor = core_supervisor();
  for (;;) {
    ::Sleep(kMonitorPeriodMs);
    std::unique_lock lock(supervisor.mutex);
    if (!supervisor.slot) return;
    const DWORD wait = ::WaitForSingleObject(supervisor.slot->process.get(), 0);
    if (wait == WAIT_TIMEOUT) continue;
    DWORD exit_code = 0;
    if (wait == WAIT_OBJECT_0 && ::GetExitCodeProcess(supervisor.slot->process.get(), &exit_code)) {
      push_log("Core process exited: " + exit_status_text(exit_code));
      supervisor.slot.reset();
      // The lock is kept until the process ends, so that no start can create a core that
      // would outlive its helper.
      push_log("Dev helper service exiting after core exit");
      core_hooks().exit_process(0);
      return;
    }
    const std::uint32_t error = win::last_error();
    push_log("Failed to monitor core process: " + win::os_error_text(error));
    supervisor.slot.reset();
    core_hooks().exit_process(1);
    return;
  }
}

}  // namespace kest::ops
