/*
 * Reads JSON text by moving a cursor index over a view, throwing ReadError with a line and column
 * at the failing point. Strings are decoded into UTF-8 with escape and surrogate checks. Numbers
 * become unsigned, signed or floating values, and a number whose digits exceed 64 bits switches to
 * floating point. skip_value checks a value's syntax and steps over it without building it. fail
 * and fail_peek throw, while end_object and end_array return their error so that callers decide
 * what to do. format_float and the describe helpers produce the text of type-mismatch messages.
 */
#include "rpc/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/utf.hpp"

namespace kest::rpc::json {

namespace {

// These are bare descriptions; ReadError::message appends the line and column.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a non-hex byte, so that read_hex4 can consume all four bytes before it fails.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a code point is shown as-is in a quoted string, or escaped as \u{..}: controls,
// format characters, combining marks, separators other than the space, and private use.
bool shown_escaped(std::uint32_t cp) {
  // ASCII controls and DEL are escaped; every other byte below 0x7F is printable and shown as is.
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return true;  // C1 controls and the no-break space
  if (cp == 0xAD) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;  // combining diacritical marks
  if (cp >= 0x1AB0 && cp <= 0x1AFF) return true;
  if (cp >= 0x1DC0 && cp <= 0x1DFF) return true;
  if (cp >= 0x20D0 && cp <= 0x20FF) return true;
  if (cp >= 0xFE20 && cp <= 0xFE2F) return true;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return true;  // variation selectors
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp == 0xFEFF) return true;
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;    // private use
  if (cp >= 0xF0000) return true;                   // supplementary private use
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;  // tags and variation selectors
  return false;
}

}  // namespace

std::string ReadError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string format_float(double value) {
  // Shortest digits that read back as the same double, laid out as a JSON writer would:
  // plain decimals with ".0" for whole numbers up to 16 digits, exponent form beyond.
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that round-trip, for example
  // 1234.5 as "1.2345e+03", so the digits and the exponent can be split apart.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  // atoi reads the signed exponent after 'e', so "+03" gives 3.
  const int sci_exp = std::atoi(sci.c_str() + epos + 1);
  const int olength = static_cast<int>(digits.size());
  // Example: the digits "12345" with sci_exp 3 give exponent 3 − 4 = −1 and kk 4, so the second
  // branch prints "1234.5".
  const int exponent = sci_exp - (olength - 1);  // value = digits * 10^exponent
  const int kk = olength + exponent;             // position of the decimal point
  // Whole numbers with up to 16 digits: 1e3 has the digits "1", exponent 3 and kk 4, and prints as
  // "1000.0".
  if (exponent >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (olength == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Names a number for a type-mismatch message, for example integer `-3` or floating point `2.5`.
std::string describe_unexpected(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_int:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating:
      return "floating point `" + format_float(n.f) + "`";
  }
  return {};
}

std::string describe_unexpected_string(std::string_view s) {
  std::string out = "string \"";
  // Each character is decoded from its lead byte only, to decide whether it is shown or escaped.
  // Any byte below 0xC0 counts as a single character.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = p[i];
    std::size_t len = 1;
    if (cp >= 0xF0) {
      cp = ((cp & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
           (p[i + 3] & 0x3Fu);
      len = 4;
    } else if (cp >= 0xE0) {
      cp = ((cp & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      len = 3;
    } else if (cp >= 0xC0) {
      cp = ((cp & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      len = 2;
    }
    // NUL, tab, CR, LF, backslash and quote get short escapes, so a string holding a"b followed by
    // a tab shows as "a\"b\t".
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (shown_escaped(cp)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

ReadError Reader::make_error(std::string_view description, std::size_t at) const {
  const std::string_view before = text_.substr(0, at);
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  ReadError e;
  e.description = std::string(description);
  e.positioned = true;
  e.line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  e.column = at - line_start;
  return e;
}

ReadError Reader::error_here(std::string_view description) const {
  return make_error(description, index_);
}

ReadError Reader::error_at_peek(std::string_view description) const {
  // Points one byte past the cursor, so the byte at index_ is reported with a 1-based column; at
  // index 0 that is column 1. min keeps the position inside the text at its end.
  return make_error(description, std::min(text_.size(), index_ + 1));
}

void Reader::fail(std::string_view description) const {
  throw error_here(description);
}

void Reader::fail_peek(std::string_view description) const {
  throw error_at_peek(description);
}

void Reader::fix_and_rethrow(ReadError error) const {
  // An error thrown without a position takes the current cursor position; an error that already
  // has one is rethrown unchanged.
  if (!error.positioned) {
    ReadError fixed = error_here(error.description);
    throw fixed;
  }
  throw error;
}

// Returns the next byte that is not whitespace without consuming it, or nothing at the end. Only
// space, LF, tab and CR count as whitespace.
std::optional<unsigned char> Reader::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return std::nullopt;
}

// Returns how many digits were passed. read_digits uses this count as the decimal exponent of the
// digits it drops after an overflow.
std::size_t Reader::skip_digits() {
  const std::size_t start = index_;
  while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
  return index_ - start;
}

void Reader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    // Running out of text inside a keyword fails at the end. A wrong byte fails after being
    // consumed, so "nul!" reports the position just past '!'.
    if (index_ >= text_.size()) fail(kEofValue);
    const char got = text_[index_++];
    if (got != expected) fail(kExpectedIdent);
  }
}

std::uint16_t Reader::read_hex4() {
  // With fewer than four bytes left, the cursor jumps to the end so that the error points there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    fail(kEofString);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_ + k]));
    if (h < 0) ok = false;
    // An invalid digit counts as 0 so that all four bytes are consumed; the error then points just
    // past the escape.
    value = value * 16 + (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) fail(kInvalidEscape);
  return static_cast<std::uint16_t>(value);
}

void Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) fail(kEofString);
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return;
    case '\\':
      out.push_back('\\');
      return;
    case '/':
      out.push_back('/');
      return;
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'u':
      break;
    default:
      fail(kInvalidEscape);
  }
  const std::uint16_t n1 = read_hex4();
  // A trailing surrogate with no leading one is refused. Any value outside D800 to DFFF is
  // appended directly as a code point below 0x10000.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail(kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return;
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  if (index_ >= text_.size()) fail(kEofString);
  if (text_[index_] != '\\') {
    ++index_;
    fail(kEndOfHexEscape);
  }
  ++index_;
  if (index_ >= text_.size()) fail(kEofString);
  if (text_[index_] != 'u') {
    ++index_;
    fail(kEndOfHexEscape);
  }
  ++index_;
  const std::uint16_t n2 = read_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail(kLoneSurrogate);
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(n1) - 0xD800) << 10) +
                       (static_cast<std::uint32_t>(n2) - 0xDC00));
}

void Reader::skip_escape() {
  if (index_ >= text_.size()) fail(kEofString);
  const char c = text_[index_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return;
    case 'u':
      read_hex4();
      return;
    default:
      fail(kInvalidEscape);
  }
}

void Reader::read_string_body(std::string& out) {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  std::size_t start = index_;
  for (;;) {
    // Scans a run of plain bytes and copies the whole run with one append when it ends. Bytes at
    // or above 0x80 are copied as they are.
    std::size_t i = index_;
    while (i < size) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    index_ = i;
    if (i == size) fail(kEofString);
    const char c = data[i];
    if (c == '"') {
      out.append(data + start, i - start);
      ++index_;
      return;
    }
    if (c == '\\') {
      out.append(data + start, i - start);
      ++index_;
      parse_escape(out);
      // After an escape, the next plain run starts just past it.
      start = index_;
      continue;
    }
    // A byte below 0x20 is consumed first, so the error points just past it.
    ++index_;
    fail(kControlChar);
  }
}

void Reader::skip_string_body() {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    std::size_t i = index_;
    while (i < size) {
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i;
    }
    index_ = i;
    if (i == size) fail(kEofString);
    const char c = data[i];
    ++index_;
    if (c == '"') return;
    if (c == '\\') {
      skip_escape();
      continue;
    }
    fail(kControlChar);
  }
}

namespace {

bool overflows_u64(std::uint64_t value, std::uint64_t digit) {
  // True when value * 10 + digit would exceed UINT64_MAX: either value is above
  // 1844674407370955161, or it equals that and the digit is above 5.
  return value >= UINT64_MAX / 10 && (value > UINT64_MAX / 10 || digit > UINT64_MAX % 10);
}

bool overflows_i32(std::int32_t value, std::int32_t digit) {
  // The same test for the exponent, against INT32_MAX: a value above 214748364, or equal to it
  // with a digit above 7.
  return value >= INT32_MAX / 10 && (value > INT32_MAX / 10 || digit > INT32_MAX % 10);
}

const double* powers_of_ten() {
  // Built once, on the first call: every power from 1e0 to 1e308, each parsed from text by strtod.
  static const auto table = [] {
    static double p[309];
    for (int k = 0; k <= 308; ++k) p[k] = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
    return p;
  }();
  return table;
}

}  // namespace

double Reader::float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  // The significand scaled by a power of ten, as the reader has always computed it.
  double f = static_cast<double>(significand);
  const double* pow10 = powers_of_ten();
  for (;;) {
    // Exponents beyond ±308 are handled in steps. A positive one fails as out of range unless f is
    // zero. A negative one divides by 1e308, adds 308 and tries again, and stops early once f
    // reaches zero.
    const std::int64_t magnitude = exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent;
    if (magnitude <= 308) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        // A product that overflows to infinity is reported as out of range, while a quotient may
        // quietly underflow to zero.
        if (std::isinf(f)) fail(kOutOfRange);
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent >= 0) fail(kOutOfRange);
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

double Reader::read_exponent(bool positive, std::uint64_t significand, std::int32_t starting) {
  ++index_;  // 'e' or 'E'
  bool positive_exp = true;
  if (auto p = peek(); p && (*p == '+' || *p == '-')) {
    positive_exp = *p == '+';
    ++index_;
  }
  if (index_ >= text_.size()) fail(kEofValue);
  const unsigned char first = static_cast<unsigned char>(text_[index_++]);
  if (!is_digit(first)) fail(kInvalidNumber);
  // Example: for "1.5e-3" the significand is 15 and starting is −1. With exp 3 the total is −4,
  // and 15 / 1e4 gives 0.0015.
  std::int32_t exp = first - '0';
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    ++index_;
    const std::int32_t digit = *p - '0';
    if (overflows_i32(exp, digit)) {
      // An exponent beyond any double: zero, or out of range for a non-zero significand.
      if (significand != 0 && positive_exp) fail(kOutOfRange);
      skip_digits();
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  const std::int64_t total = positive_exp ? static_cast<std::int64_t>(starting) + exp
                                          : static_cast<std::int64_t>(starting) - exp;
  const std::int32_t final_exp =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(total, INT32_MIN, INT32_MAX));
  return float_from_parts(positive, significand, final_exp);
}

double Reader::read_fraction(bool positive, std::uint64_t significand, std::int32_t before) {
  ++index_;  // '.'
  std::int32_t after = 0;
  while (auto p = peek()) {
    if (!is_digit(*p)) break;
    const std::uint64_t digit = *p - '0';
    // Fraction digits that would overflow 64 bits are dropped, and the exponent stays at before +
    // after as counted so far, so the value is cut short rather than scaled wrongly.
    if (overflows_u64(significand, digit)) {
      // Further digits cannot change the double; skip them.
      skip_digits();
      if (auto q = peek(); q && (*q == 'e' || *q == 'E')) {
        return read_exponent(positive, significand, before + after);
      }
      return float_from_parts(positive, significand, before + after);
    }
    ++index_;
    significand = significand * 10 + digit;
    // Each fraction digit moves the decimal exponent down by one: "2.50" gives significand 250 and
    // after −2.
    --after;
  }
  // A '.' with no digit after it fails: as an invalid number when another byte follows ("1.x"), or
  // as end of value when the text ends ("1.").
  if (after == 0) {
    if (peek()) fail_peek(kInvalidNumber);
    fail_peek(kEofValue);
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    return read_exponent(positive, significand, before + after);
  }
  return float_from_parts(positive, significand, before + after);
}

// A plain non-negative integer stays unsigned, a fraction or an exponent always gives a floating
// value, and negatives are handled below.
Number Reader::read_digits(bool positive) {
  if (index_ >= text_.size()) fail(kEofValue);
  const unsigned char first = static_cast<unsigned char>(text_[index_++]);
  Number n;
  n.kind = Number::Kind::floating;
  std::uint64_t significand = 0;
  if (first == '0') {
    // A leading zero may not be followed by another digit, so "01" fails while "0" and "0.5" pass.
    if (auto p = peek(); p && is_digit(*p)) fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      const std::uint64_t digit = *p - '0';
      if (overflows_u64(significand, digit)) {
        // Too large for 64 bits: read on as floating point, counting the dropped digits.
        const auto exponent = static_cast<std::int32_t>(skip_digits());
        const auto q = peek();
        if (q && *q == '.') {
          n.f = read_fraction(positive, significand, exponent);
        } else if (q && (*q == 'e' || *q == 'E')) {
          n.f = read_exponent(positive, significand, exponent);
        } else {
          n.f = float_from_parts(positive, significand, exponent);
        }
        return n;
      }
      ++index_;
      significand = significand * 10 + digit;
    }
  } else {
    fail(kInvalidNumber);
  }

  if (auto p = peek(); p && *p == '.') {
    n.f = read_fraction(positive, significand, 0);
    return n;
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    n.f = read_exponent(positive, significand, 0);
    return n;
  }
  if (positive) {
    n.kind = Number::Kind::unsigned_int;
    n.u = significand;
    return n;
  }
  // Negative: an integer when it fits, floating point for -0 and below the i64 range.
  const std::int64_t neg = static_cast<std::int64_t>(0 - significand);
  if (neg >= 0) {
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::Kind::signed_int;
  n.i = neg;
  return n;
}

Number Reader::read_number() {
  if (peek() == '-') {
    ++index_;
    return read_digits(false);
  }
  return read_digits(true);
}

void Reader::skip_number() {
  // Like reading a number, but without conversion, so no value is ever out of range.
  if (peek() == '-') ++index_;
  // The first byte is taken even when it is not a digit; at the end of the text it reads as 0.
  // Either way the number then fails as invalid.
  const unsigned char first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
  if (index_ < text_.size()) ++index_;
  if (first == '0') {
    if (auto p = peek(); p && is_digit(*p)) fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    skip_digits();
  } else {
    fail(kInvalidNumber);
  }
  if (auto p = peek(); p && *p == '.') {
    ++index_;
    // Unlike read_fraction, "1." fails as an invalid number whether the text ends there or another
    // byte follows.
    if (skip_digits() == 0) fail_peek(kInvalidNumber);
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    ++index_;
    if (auto q = peek(); q && (*q == '+' || *q == '-')) ++index_;
    const unsigned char d = index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0;
    if (index_ < text_.size()) ++index_;
    if (!is_digit(d)) fail(kInvalidNumber);
    skip_digits();
  }
}

void Reader::skip_value() {
  // An explicit stack of open brackets, so that deep nesting costs memory, not recursion.
  std::vector<char> stack;
  // enclosing is the frame that directly holds the value about to be read, and stack holds the
  // frames outside it. Opening a bracket pushes the current enclosing frame. Trace of {"a":[1]}:
  // '{' opens, the key and colon are read, '[' pushes '{', 1 is read, ']' closes back to '{', and
  // '}' empties the stack and returns.
  std::optional<char> enclosing;
  for (;;) {
    const auto peeked = skip_whitespace();
    if (!peeked) fail_peek(kEofValue);
    std::optional<char> opened;
    switch (*peeked) {
      case 'n':
        ++index_;
        read_ident("ull");
        break;
      case 't':
        ++index_;
        read_ident("rue");
        break;
      case 'f':
        ++index_;
        read_ident("alse");
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        skip_number();
        break;
      case '"':
        ++index_;
        skip_string_body();
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++index_;
        opened = static_cast<char>(*peeked);
        break;
      default:
        fail_peek(kExpectedValue);
    }

    // A just-opened container waits for its first element or its closer, with no comma allowed
    // yet. After an element, the containing frame expects ',' or its closer. With no frame at all,
    // the top-level value is complete.
    bool accept_comma;
    char frame;
    if (opened) {
      accept_comma = false;
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      return;
    }

    // Each closer pops one frame and the loop goes on, so "[[1]]" closes both brackets here. A
    // comma ends the loop and moves to the next element.
    for (;;) {
      const auto c = skip_whitespace();
      if (!c) fail_peek(frame == '[' ? kEofList : kEofObject);
      if (*c == ',' && accept_comma) {
        ++index_;
        break;
      }
      const bool closes = (*c == ']' && frame == '[') || (*c == '}' && frame == '{');
      // With neither a comma nor a matching closer, a just-opened frame goes on to its first
      // entry, while a frame after an element fails.
      if (!closes) {
        if (accept_comma) fail_peek(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd);
        break;
      }
      ++index_;
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }

    // Every object entry starts with a string key and a colon, which are consumed here before the
    // next pass reads the value.
    if (frame == '{') {
      const auto q = skip_whitespace();
      if (!q) fail_peek(kEofObject);
      if (*q != '"') fail_peek(kKeyMustBeString);
      ++index_;
      skip_string_body();
      const auto colon = skip_whitespace();
      if (!colon) fail_peek(kEofObject);
      if (*colon != ':') fail_peek(kExpectedColon);
      ++index_;
    }
    // The frame becomes the enclosing context of the value read next.
    enclosing = frame;
  }
}

// Reads the unexpected value first, so its own syntax errors take precedence, then fails at the
// position after it. Containers are named without being read. For a caller expecting "a string",
// the input 5 gives "invalid type: integer `5`, expected a string".
void Reader::fail_invalid_type(std::string_view expected) {
  const unsigned char c = peek().value_or(0);
  std::string found;
  switch (c) {
    case 'n':
      ++index_;
      read_ident("ull");
      found = "null";
      break;
    case 't':
      ++index_;
      read_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      read_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      found = describe_unexpected(read_number());
      break;
    case '"': {
      ++index_;
      std::string s;
      read_string_body(s);
      found = describe_unexpected_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      fail_peek(kExpectedValue);
  }
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Returns the error instead of throwing it. A ',' where '}' should be counts as a trailing comma,
// and anything else as trailing characters.
std::optional<ReadError> end_object(Reader& r) {
  const auto c = r.skip_whitespace();
  if (!c) return r.error_at_peek(kEofObject);
  if (*c == '}') {
    r.eat();
    return std::nullopt;
  }
  if (*c == ',') return r.error_at_peek(kTrailingComma);
  return r.error_at_peek(kTrailingCharacters);
}

std::optional<ReadError> end_array(Reader& r) {
  const auto c = r.skip_whitespace();
  if (!c) return r.error_at_peek(kEofList);
  if (*c == ']') {
    r.eat();
    return std::nullopt;
  }
  // Unlike end_object, the comma is consumed and counts as trailing only when ']' follows: "[1,]"
  // reports a trailing comma, while "[1,2]" reports trailing characters.
  if (*c == ',') {
    r.eat();
    const auto d = r.skip_whitespace();
    if (d && *d == ']') return r.error_at_peek(kTrailingComma);
    return r.error_at_peek(kTrailingCharacters);
  }
  return r.error_at_peek(kTrailingCharacters);
}

}  // namespace kest::rpc::json
