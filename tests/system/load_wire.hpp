#pragma once

// Raw pipe exchanges and small helpers shared by the load and fault drivers: they send bytes
// that the client library never would (oversized, truncated, non-UTF-8 frames) and see exactly
// what comes back.
#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hex.hpp"
#include "win/unique_handle.hpp"

namespace load_wire {

using Clock = std::chrono::steady_clock;

// What one connection gave back.
struct Exchange {
  bool opened = false;   // the pipe could be opened within the bound
  DWORD open_error = 0;  // the last error when it could not
  std::string received;  // every byte read until the end of the stream
  bool closed = false;   // reading ended because the server closed its end
};

// A 4-byte little-endian length prefix announcing `length` bytes.
inline std::string prefix(std::uint32_t length) {
  return {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
          static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
}

// The frame bytes for `payload`: its length prefix and the payload.
inline std::string frame(std::string_view payload) {
  return prefix(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

inline std::wstring wide(std::string_view ascii) {
  return {ascii.begin(), ascii.end()};
}

// Opens the client end, retrying for at most `bound` while every instance is busy or the
// server is between instances; impersonation limited to identification.
inline kest::win::UniqueHandle open_pipe(const std::wstring& name, std::chrono::milliseconds bound,
                                         DWORD& error) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    kest::win::UniqueHandle h(
        ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h) return h;
    error = ::GetLastError();
    if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) return {};
    if (Clock::now() >= deadline) return {};
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), 100);
    } else {
      ::Sleep(5);
    }
  }
}

// Writes every byte; false when the pipe refuses (the server may have closed it already).
inline bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

// Reads until the end of the stream (or at most `limit` bytes).
inline void read_to_end(HANDLE h, Exchange& out, std::size_t limit = SIZE_MAX) {
  char buf[16384];
  while (out.received.size() < limit) {
    DWORD n = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(sizeof buf, limit - out.received.size()));
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      out.closed =
          err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
      return;
    }
    if (n == 0) {
      out.closed = true;
      return;
    }
    out.received.append(buf, n);
  }
}

// One connection: writes `bytes`; when `then_read` reads everything the server sends until it
// closes, otherwise closes at once after writing.
inline Exchange exchange(const std::wstring& pipe, std::string_view bytes, bool then_read,
                         std::chrono::milliseconds open_bound = std::chrono::seconds(20)) {
  Exchange out;
  kest::win::UniqueHandle h = open_pipe(pipe, open_bound, out.open_error);
  if (!h) return out;
  out.opened = true;
  // A write may fail when the server has already refused the frame; the read tells the rest.
  (void)write_all(h.get(), bytes);
  if (then_read) read_to_end(h.get(), out);
  return out;
}

// The payload of the one response frame in `received`, when it holds exactly one complete
// frame and nothing after it.
inline std::optional<std::string> single_frame(const std::string& received) {
  if (received.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(received[i])) << (8 * i);
  if (received.size() != 4 + static_cast<std::size_t>(n)) return std::nullopt;
  return received.substr(4);
}

// The key bytes from a file holding them in hexadecimal (surrounding whitespace ignored).
inline std::optional<std::vector<std::uint8_t>> read_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!hex.empty() && std::string_view(" \t\r\n").find(hex.back()) != std::string::npos) {
    hex.pop_back();
  }
  auto bytes = kest::crypto::decode_hex(hex);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(bytes).value();
}

// How many processes run the executable named `exe` (case-insensitive); -1 when unknown.
inline int count_processes(const wchar_t* exe) {
  kest::win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return -1;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    if (::_wcsicmp(entry.szExeFile, exe) == 0) ++count;
  }
  return count;
}

}  // namespace load_wire
