#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kest::crypto {

// Decodes hexadecimal text (either case, high nibble first); the error is "Odd number of digits"
// (checked before any character) or "Invalid character {c} at position {index}" for the first
// character that is not a hexadecimal digit, {c} quoted and escaped, {index} its byte offset.
Result<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// Decodes hexadecimal text (either case); nothing for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// The character that starts at byte `index` of `text` between single quotes, with control
// characters, the quote and the backslash written as backslash escapes (as in '\n', '\'').
std::string quote_char_at(std::string_view text, std::size_t index);

}  // namespace kest::crypto
