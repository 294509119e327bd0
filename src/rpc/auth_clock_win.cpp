/*
 * Reads the Windows system time as a 64-bit file time for the authenticator's clock.
 */
#include <winsock2.h>

#include <windows.h>

#include "rpc/auth.hpp"

namespace kest::rpc {

std::uint64_t read_system_file_time() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  // The two 32-bit halves are joined, high half first, into one count of 100-nanosecond ticks.
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace kest::rpc
