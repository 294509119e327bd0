/*
 * Validates UTF-8 and converts between UTF-8 and UTF-16. validate_utf8 reports the first problem
 * as a Utf8Error, and utf8_to_utf16 relies on it so its decoder can index continuation bytes
 * without bounds checks. Both UTF-16 decoders share one template that differs only in how an
 * unpaired surrogate is handled. Every encoded code point goes through append_utf8.
 */
#include "common/utf.hpp"

#include <cstdint>

namespace kest {

std::string Utf8Error::message() const {
  // error_len 0 is the marker for input that ends partway through a sequence.
  if (error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

namespace {

bool is_cont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts; 0 for bytes that never start one.
int sequence_width(unsigned char b) {
  if (b < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 could only
  // encode values past U+10FFFF, so all of them return width 0.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Narrows the second byte for the four leads where a plain continuation is not enough. E0 excludes
// overlongs, ED excludes surrogates, F0 excludes overlongs and F4 excludes values above U+10FFFF;
// later bytes only need to be continuations.
bool valid_second(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_cont(second);
  }
}

template <bool Strict>
std::optional<std::string> decode_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A high surrogate counts as paired only when the next unit is a low surrogate. For example,
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units are consumed.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if constexpr (Strict) {
        return std::nullopt;
      }
      // Also reached for a lone low surrogate or for a high surrogate at the end of the input.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 becomes 0xC0|3 = C3 followed by 0x80|0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = p[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const int width = sequence_width(first);
    // Each return reports the start of the bad sequence. A bad lead or second byte counts as a
    // 1-byte error, and a bad byte at offset k counts as a k-byte error; for example, E2 82 41
    // gives {i, 2}. Running out of input inside a sequence gives length 0.
    if (width == 0) return Utf8Error{i, 1};
    if (i + 1 >= n) return Utf8Error{i, 0};
    if (!valid_second(first, p[i + 1])) return Utf8Error{i, 1};
    for (int k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      if (!is_cont(p[i + k])) return Utf8Error{i, static_cast<std::size_t>(k)};
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  // The non-strict decoder never returns nothing, so the dereference always has a value.
  return *decode_utf16<false>(units);
}

std::optional<std::string> utf16_to_utf8_strict(std::u16string_view units) {
  return decode_utf16<true>(units);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view bytes) {
  // Validation first guarantees that every lead byte is followed by its full count of continuation
  // bytes. It also guarantees no lead byte lies in 0x80 to 0xC1, so the lead-range branches below
  // pick the right width.
  if (validate_utf8(bytes)) return std::nullopt;
  std::u16string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    const unsigned char b = p[i];
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xE0) {
      cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (b < 0xF0) {
      cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
    } else {
      cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
           (p[i + 3] & 0x3Fu);
      i += 4;
    }
    // Code points above the BMP are split into a surrogate pair; for example, 0x1F600 minus
    // 0x10000 is 0xF600, giving D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace kest
