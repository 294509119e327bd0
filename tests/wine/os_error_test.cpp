/*
 * Tests the Windows error-text helpers against the system's own FormatMessageW output under Wine.
 * system_message must be the raw text with only trailing spaces and line breaks removed.
 * os_error_text appends the code in decimal as " (os error N)". win_error_text turns Win32 codes
 * into HRESULTs and shows them in upper-case hex after the message, or on their own when no
 * message exists. A code with no system text must still give a string that names both the code and
 * the failure of FormatMessageW.
 */
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "win/os_error.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace {

using kest::win::os_error_text;
using kest::win::system_message;
using kest::win::win_error_text;

// The raw FormatMessageW text of one code, for comparison with what the module builds.
std::string raw_message(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text with LocalAlloc and writes
  // the pointer through lpBuffer; UniqueLocal holds that pointer.
  kest::win::UniqueLocal<wchar_t*> buffer;
  const DWORD len = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.out()), 0, nullptr);
  // Zero means no message, returned as empty so the caller's ASSERT_FALSE reports the code.
  if (len == 0) return {};
  return kest::win::from_wide(std::wstring_view(buffer.get(), len));
}

bool ends_in_space_or_break(const std::string& s) {
  return !s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n');
}

TEST(OsError, MessagesAreTheSystemsTextWithoutTrailingBreaks) {
  for (DWORD code : {2u, 5u, 32u, 109u, 231u, 1060u}) {
    const std::string raw = raw_message(code);
    ASSERT_FALSE(raw.empty()) << code;
    const std::string text = system_message(code);
    EXPECT_FALSE(ends_in_space_or_break(text)) << code;
    // The result must be a prefix of the raw text, and the remainder only spaces and breaks, so
    // nothing inside the message is altered.
    EXPECT_EQ(raw.substr(0, text.size()), text) << code;
    EXPECT_EQ(raw.find_first_not_of(" \r\n", text.size()), std::string::npos)
        << "only breaks and spaces are removed, code " << code;
  }
}

TEST(OsError, OsErrorForm) {
  // Wine's text for code 2; Windows says "The system cannot find the file specified.".
  const std::string expected_2 = system_message(2) + " (os error 2)";
  EXPECT_EQ(os_error_text(2), expected_2);
  // This literal check applies only where the system uses Wine's wording.
  if (system_message(2) == "File not found.") {
    EXPECT_EQ(os_error_text(2), "File not found. (os error 2)");
  }
  EXPECT_EQ(os_error_text(5), system_message(5) + " (os error 5)");
  EXPECT_EQ(os_error_text(232), system_message(232) + " (os error 232)");
}

TEST(OsError, OsErrorWithoutSystemTextStillNamesTheCode) {
  // 0x3FFF1234 is 1073680948 in decimal, so both expectations confirm the code is printed in
  // decimal.
  const std::string text = os_error_text(0x3FFF1234u);
  // rfind from position 0 returning 0 is a starts-with test.
  EXPECT_EQ(text.rfind("OS Error 1073680948 (FormatMessageW() returned error ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(") (os error 1073680948)")) << text;
}

TEST(OsError, WinErrorFormWrapsWin32CodesAsHresults) {
  struct Case {
    std::int32_t code;
    const char* hex;
    std::uint32_t message_code;
  };
  // A Win32 code becomes 0x80070000 | code, so 87 (0x57) gives 0x80070057.
  const Case cases[] = {
      {5, "0x80070005", 5},
      {87, "0x80070057", 87},
      {2, "0x80070002", 2},
      {static_cast<std::int32_t>(0x80070005u), "0x80070005", 5},  // already an HRESULT
  };
  for (const auto& c : cases) {
    const std::string message = system_message(c.message_code);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(win_error_text(c.code), message + " (" + c.hex + ")") << c.hex;
  }
  // Zero stays zero, so success is not turned into an error.
  EXPECT_EQ(kest::win::hresult_from_win32(0), 0);
  // Only the low 16 bits are kept: 0x1234ABCD becomes 0x8007ABCD.
  EXPECT_EQ(static_cast<std::uint32_t>(kest::win::hresult_from_win32(0x1234ABCD)), 0x8007ABCDu);
}

TEST(OsError, WinErrorWithoutSystemTextIsTheBareHresult) {
  EXPECT_EQ(win_error_text(static_cast<std::int32_t>(0xA0FF1234u)), "0xA0FF1234");
}

TEST(OsError, LastErrorReadsTheThreadsCode) {
  ::SetLastError(1234);
  EXPECT_EQ(kest::win::last_error(), 1234u);
}

}  // namespace
