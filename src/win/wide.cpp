/*
 * Converts between UTF-8 and Win32 wide strings by reading wchar_t data as char16_t and handing
 * the work to the shared UTF helpers; the static_assert stops the build where wchar_t is not 16
 * bits.
 */
#include "win/wide.hpp"

#include "common/utf.hpp"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the wide Win32 API uses UTF-16");

namespace kest::win {

namespace {
std::u16string_view as_u16(std::wstring_view w) {
  return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}
}  // namespace

std::optional<std::wstring> to_wide(std::string_view utf8) {
  auto u16 = utf8_to_utf16(utf8);
  if (!u16) return std::nullopt;
  return std::wstring(reinterpret_cast<const wchar_t*>(u16->data()), u16->size());
}

std::string from_wide(std::wstring_view wide) { return utf16_to_utf8_lossy(as_u16(wide)); }

std::optional<std::string> from_wide_strict(std::wstring_view wide) {
  return utf16_to_utf8_strict(as_u16(wide));
}

}  // namespace kest::win
