#pragma once

#include <cstdint>
#include <string>

namespace kest::win {

// The system's message text for a Win32 code or HRESULT (FormatMessageW, UTF-8), trailing line
// breaks and spaces removed; empty when the system has none.
std::string system_message(std::uint32_t code);

// "{message} (os error {code})": the form used for I/O and process errors.
std::string os_error_text(std::uint32_t win32_code);

// The HRESULT for a Win32 code: 0x80070000 | (code & 0xFFFF) when positive, else unchanged.
std::int32_t hresult_from_win32(std::int32_t code);

// "{message} (0xHHHHHHHH)" with the code as an HRESULT, or just "0xHHHHHHHH" when the system
// has no message: the form used for priority and security-descriptor errors.
std::string win_error_text(std::int32_t win32_code);

// The calling thread's last Win32 error (GetLastError).
std::uint32_t last_error();

}  // namespace kest::win
