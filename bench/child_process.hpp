#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "win/unique_handle.hpp"

namespace kest::bench {

// A program the benchmark started; ended (TerminateProcess) and waited for when released.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(win::UniqueHandle process) : process_(std::move(process)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ~ChildProcess();

  HANDLE get() const noexcept { return process_.get(); }
  // True while the process has not ended.
  bool running() const;

 private:
  win::UniqueHandle process_;
};

// Starts `command_line` (the program's path first) from this program's directory with the
// current environment; nothing when it cannot be started.
std::optional<ChildProcess> start_child(const std::wstring& command_line);

// The directory of this program's executable, with a trailing backslash.
std::wstring program_directory();

}  // namespace kest::bench
