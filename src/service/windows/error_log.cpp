#include "service/windows/error_log.hpp"

#include <windows.h>
#include <winsock2.h>

#include <optional>

#include "service/config.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::service {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t UNIX_EPOCH_AS_FILETIME = 116444736000000000ULL;

using GetTempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W exists only on newer systems (not in Wine 8), so it is looked up at run time.
GetTempPathFn temp_path_function() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel != nullptr) {
    FARPROC proc = ::GetProcAddress(kernel, "GetTempPath2W");
    if (proc != nullptr) return reinterpret_cast<GetTempPathFn>(reinterpret_cast<void*>(proc));
  }
  return &::GetTempPathW;
}

std::uint64_t now_as_filetime() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

std::string_view error_log_file_name(std::string_view service_name) {
  return service_name.find("Dev") != std::string_view::npos ? DEV_ERROR_LOG_FILE_NAME
                                                            : ERROR_LOG_FILE_NAME;
}

std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime) {
  if (filetime < UNIX_EPOCH_AS_FILETIME) return 0;
  return (filetime - UNIX_EPOCH_AS_FILETIME) / 10000000ULL;
}

std::string format_error_line(std::uint64_t seconds, std::string_view description) {
  const std::string digits = std::to_string(seconds);
  std::string line;
  line.reserve(digits.size() + description.size() + 20);
  line += '[';
  line += digits;
  line += "] service error: ";
  line += description;
  line += '\n';
  return line;
}

std::wstring temp_directory() {
  GetTempPathFn get_temp_path = temp_path_function();
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = get_temp_path(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.assign(n + 1, L'\0');
  }
}

bool append_to_file(const std::wstring& path, std::string_view bytes) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

void write_error_log(const Error& error) noexcept {
  try {
    std::string file_name(error_log_file_name(resolve_service_name()));
    std::wstring dir = temp_directory();
    // Without a temporary directory the line has nowhere to go; a relative path would land in
    // whatever the working directory happens to be, so nothing is written.
    if (dir.empty()) return;
    std::optional<std::wstring> wide_name = win::to_wide(file_name);
    if (!wide_name) return;
    std::string line =
        format_error_line(unix_seconds_from_filetime(now_as_filetime()), error.description);
    append_to_file(dir + *wide_name, line);
  } catch (...) {
    // Running out of memory while formatting the line leaves no line, like any other failure.
  }
}

}  // namespace kest::service
