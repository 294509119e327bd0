#pragma once

// A blocking named-pipe client end and unique pipe names for the pipe tests.
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <string>

#include "win/unique_handle.hpp"

namespace pipe_test {

// A pipe name no other test or run uses.
inline std::string unique_pipe_name(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\kest-test-" + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter++);
}

inline std::wstring wide(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

// Opens the client end once (no retry); invalid when the pipe is absent or busy.
inline kest::win::UniqueHandle open_client(const std::string& name) {
  return kest::win::UniqueHandle(::CreateFileW(wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
}

inline bool write_all(HANDLE h, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &n,
                     nullptr)) {
      return false;
    }
    sent += n;
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // ended because the server closed its end
};

inline Received read_to_end(HANDLE h) {
  Received r;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      r.closed = err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
      return r;
    }
    if (n == 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf, n);
  }
}

}  // namespace pipe_test
