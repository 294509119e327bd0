#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kest::rpc::json {

// A decoding failure. Syntax errors carry their position when raised; errors about the shape
// of the data (missing or duplicate fields, wrong types) get theirs from the record that
// was being read when they surface.
struct ReadError {
  std::string description;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{description} at line {line} column {column}".
  std::string message() const;
};

// A number as the reader found it: an unsigned or negative integer, or floating point when it
// had a fraction or an exponent, or did not fit in 64 bits.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating } kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a value was, for "invalid type" and "invalid value" texts.
std::string describe_unexpected(const Number& n);
std::string describe_unexpected_string(std::string_view s);
std::string format_float(double value);

// A strict RFC 8259 reader over one text, tracking the byte index. Every method throws
// ReadError on the first problem; positions are computed from the index at that moment, so
// that each error points at the byte where the problem was seen.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace and returns the next byte without consuming it, or nothing at the end.
  std::optional<unsigned char> skip_whitespace();
  std::optional<unsigned char> peek() const {
    if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
    return std::nullopt;
  }
  void eat() { ++index_; }

  // Reads a string's contents after its opening quote, resolving escapes.
  void read_string_body(std::string& out);
  // Skips a string's contents after its opening quote.
  void skip_string_body();
  // Reads a number starting at the current byte ('-' or a digit).
  Number read_number();
  // Consumes the rest of an identifier (after its first letter).
  void read_ident(std::string_view rest);
  // Skips one complete value of any kind, without recursion.
  void skip_value();

  // An error positioned at the current index.
  [[noreturn]] void fail(std::string_view description) const;
  ReadError error_here(std::string_view description) const;
  ReadError error_at_peek(std::string_view description) const;
  // An error positioned one byte past the current index (the byte just peeked).
  [[noreturn]] void fail_peek(std::string_view description) const;
  // An error positioned at the current index, unless it already has a position.
  [[noreturn]] void fix_and_rethrow(ReadError error) const;
  // The error for a value that cannot be what `expected` names; consumes scalars first.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  ReadError make_error(std::string_view description, std::size_t at) const;
  void parse_escape(std::string& out);
  void skip_escape();
  std::uint16_t read_hex4();
  // Consumes a run of decimal digits; returns how many there were.
  std::size_t skip_digits();
  Number read_digits(bool positive);
  double read_fraction(bool positive, std::uint64_t significand, std::int32_t before);
  double read_exponent(bool positive, std::uint64_t significand, std::int32_t starting);
  double float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);
  void skip_number();

  std::string_view text_;
  std::size_t index_ = 0;
};

// Reads the end of an object whose members have all been read: the closing brace. Returns the
// problem instead of throwing, since a record's own error takes precedence over it.
std::optional<ReadError> end_object(Reader& r);

// Reads the end of an array whose elements have all been read: the closing bracket.
std::optional<ReadError> end_array(Reader& r);

}  // namespace kest::rpc::json
