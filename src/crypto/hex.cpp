/*
 * Decodes hexadecimal text into bytes. decode_hex explains a failure using quote_char_at, while
 * parse_hex just reports failure. quote_char_at reads the character at a byte offset through
 * code_point_at, so a multi-byte UTF-8 character is shown whole, and a stray byte is shown as
 * itself.
 */
#include "crypto/hex.hpp"

#include <cstdio>

#include "common/utf.hpp"
#include "crypto/sha256.hpp"

namespace kest::crypto {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point that starts at `index`; a byte that does not start valid UTF-8 stands for
// itself (as U+0000 to U+00FF).
char32_t code_point_at(std::string_view text, std::size_t index) {
  const auto b = static_cast<unsigned char>(text[index]);
  // Continuation bytes get width 0 and ASCII gets width 1, and both return the byte as is. Leads
  // C0 and C1 get width 2, but validate_utf8 rejects them, so they too stand for themselves.
  int width = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (width <= 1 || index + width > text.size() ||
      validate_utf8(text.substr(index, static_cast<std::size_t>(width)))) {
    return b;
  }
  // Keeps the payload bits of the lead byte: mask 0x1F for width 2, 0x0F for width 3 and 0x07 for
  // width 4.
  char32_t cp = b & (0xFF >> (width + 1));
  for (int k = 1; k < width; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[index + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string quote_char_at(std::string_view text, std::size_t index) {
  const char32_t cp = code_point_at(text, index);
  std::string out = "'";
  switch (cp) {
    case U'\0':
      out += "\\0";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    default:
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
      } else {
        append_utf8(out, cp);
      }
  }
  out += '\'';
  return out;
}

Result<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
  using R = Result<std::vector<std::uint8_t>, std::string>;
  if (text.size() % 2 != 0) return R::failure("Odd number of digits");
  // Reserved once so that no partial copy of the bytes is left behind by a reallocation.
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The partial output may already hold decoded secret bytes, so it is overwritten before the
      // error is returned.
      secure_wipe(out.data(), out.size());
      // The high digit is checked first, so when both digits of a pair are bad, the reported
      // position is the first of the two.
      const std::size_t bad = hi < 0 ? i : i + 1;
      return R::failure("Invalid character " + quote_char_at(text, bad) + " at position " +
                        std::to_string(bad));
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace kest::crypto
