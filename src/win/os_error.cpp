/*
 * Turns Win32 codes and HRESULTs into readable text through FormatMessageW in two forms:
 * os_error_text appends the decimal code, win_error_text the code as a hex HRESULT. Both still
 * give a text, built from the code alone, when the system has no message.
 */
#include "win/os_error.hpp"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>

#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::win {

namespace {

constexpr std::uint32_t facility_win32_mask = 0xFFFF0000u;
constexpr std::uint32_t facility_win32_bits = 0x80070000u;

}  // namespace

std::string system_message(std::uint32_t code) {
  UniqueLocal<wchar_t*> buffer;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD len = ::FormatMessageW(flags, nullptr, code, 0,
                                     reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
  // With ALLOCATE_BUFFER the system allocates the text with LocalAlloc, which UniqueLocal frees;
  // len counts wide characters without the terminating null.
  if (len == 0 || !buffer) return {};
  std::string text = from_wide(std::wstring_view(buffer.get(), len));
  // System messages end with a line break, cut here so the text can sit inside a longer line.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::string os_error_text(std::uint32_t win32_code) {
  std::string message = system_message(win32_code);
  if (message.empty()) {
    // Read before any other system call so it still holds FormatMessageW's failure; for code 12345
    // without a text this gives "OS Error 12345 (FormatMessageW() returned error N) (os error
    // 12345)".
    const DWORD format_error = ::GetLastError();
    message = "OS Error " + std::to_string(win32_code) + " (FormatMessageW() returned error " +
              std::to_string(format_error) + ")";
  }
  return message + " (os error " + std::to_string(win32_code) + ")";
}

std::int32_t hresult_from_win32(std::int32_t code) {
  // Zero and negative values pass through unchanged; 5 becomes 0x80070005, and 0x12345 keeps only
  // its low 16 bits, giving 0x80072345.
  if (code <= 0) return code;
  return static_cast<std::int32_t>(facility_win32_bits |
                                   (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

std::string win_error_text(std::int32_t win32_code) {
  const auto hresult = static_cast<std::uint32_t>(hresult_from_win32(win32_code));
  // Room for "0x", eight hex digits and the terminating null.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hresult));
  // A Win32 code wrapped in an HRESULT is looked up as the Win32 code: Windows and Wine both
  // know every Win32 code, while the wrapped form is not guaranteed a text of its own.
  const bool is_win32 = (hresult & facility_win32_mask) == facility_win32_bits;
  const std::string message = system_message(is_win32 ? (hresult & 0xFFFFu) : hresult);
  if (message.empty()) return hex;
  return message + " (" + hex + ")";
}

std::uint32_t last_error() {
  return ::GetLastError();
}

}  // namespace kest::win
