#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest::win {

// UTF-8 to UTF-16 for the wide Win32 API; nothing when the input is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view utf8);

// UTF-16 from the Win32 API to UTF-8, unpaired surrogates replaced with U+FFFD.
std::string from_wide(std::wstring_view wide);

// UTF-16 from the Win32 API to UTF-8; nothing when an unpaired surrogate occurs.
std::optional<std::string> from_wide_strict(std::wstring_view wide);

}  // namespace kest::win
