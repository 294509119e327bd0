#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kest {

// The first UTF-8 problem in a byte string, in the terms the frame codec reports.
struct Utf8Error {
  std::size_t valid_up_to = 0;  // index of the first byte of the bad sequence
  std::size_t error_len = 0;    // bytes of the invalid sequence; 0 when the input ends inside one
  // "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from
  // index {i}"
  std::string message() const;
};

// Checks that the bytes are valid UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Decodes UTF-16 code units to UTF-8, replacing every unpaired surrogate with U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Decodes UTF-16 code units to UTF-8; nothing when an unpaired surrogate occurs.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units);

// Encodes UTF-8 to UTF-16; nothing when the input is not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view bytes);

}  // namespace kest
