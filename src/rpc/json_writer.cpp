/*
 * Turns JsonValue trees and helper responses into compact JSON text, appended to a string the
 * caller owns. append_json_string escapes text by copying runs of plain bytes in bulk. write_value
 * dispatches on the variant and recurses through write_value for array elements and object
 * members. write_response writes the fixed response fields and hands `data` to write_value. The
 * only failure is a non-finite double, and anything already appended before it stays in `out`.
 */
#include "rpc/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "rpc/json_reader.hpp"

namespace kest::rpc {

// Bytes 0x20 and above, other than quote and backslash, pass through unchanged, so multi-byte
// UTF-8 sequences are copied as they are. Every other byte ends the current run and is escaped.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The pending run is flushed before the escape is written, and `run` then moves past the
    // escaped byte.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Copies the tail after the last escaped byte, which is the whole text when nothing needed
  // escaping.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace json {

namespace {

Result<std::monostate> failed(std::string why) {
  return Result<std::monostate>::failure(std::move(why));
}

}  // namespace

Result<std::monostate> write_value(std::string& out, const JsonValue& value) {
  struct Visitor {
    std::string& out;
    Result<std::monostate> operator()(std::nullptr_t) const {
      out += "null";
      return std::monostate{};
    }
    Result<std::monostate> operator()(bool b) const {
      out += b ? "true" : "false";
      return std::monostate{};
    }
    Result<std::monostate> operator()(std::int64_t n) const {
      out += std::to_string(n);
      return std::monostate{};
    }
    Result<std::monostate> operator()(std::uint64_t n) const {
      out += std::to_string(n);
      return std::monostate{};
    }
    Result<std::monostate> operator()(double d) const {
      // Only the double branch can fail, so integers, strings and literals always succeed.
      if (!std::isfinite(d))
        return failed("a floating-point value that is not finite cannot be written");
      out += format_float(d);
      return std::monostate{};
    }
    Result<std::monostate> operator()(const std::string& s) const {
      append_json_string(out, s);
      return std::monostate{};
    }
    Result<std::monostate> operator()(const JsonValue::Array& a) const {
      out.push_back('[');
      bool first = true;
      for (const auto& v : a) {
        if (!first) out.push_back(',');
        first = false;
        // The first failing element returns at once, so `out` keeps a half-written array with no
        // closing bracket.
        if (auto r = write_value(out, v); !r) return r;
      }
      out.push_back(']');
      return std::monostate{};
    }
    Result<std::monostate> operator()(const JsonValue::Object& o) const {
      out.push_back('{');
      bool first = true;
      // std::map iterates keys in ascending order, so members always come out sorted by their key
      // bytes.
      for (const auto& [k, v] : o) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        if (auto r = write_value(out, v); !r) return r;
      }
      out.push_back('}');
      return std::monostate{};
    }
  };
  return std::visit(Visitor{out}, value.value);
}

// Keys are always written in the order version, id, ok, data, error. An absent `data` or `error`
// is written as literal null, and only write_value on `data` can fail.
Result<std::monostate> write_response(std::string& out, const HelperResponse& response) {
  out += "{\"version\":";
  out += std::to_string(response.version);
  out += ",\"id\":";
  append_json_string(out, response.id);
  out += response.ok ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"data\":";
  if (response.data) {
    if (auto r = write_value(out, *response.data); !r) return r;
  } else {
    out += "null";
  }
  out += ",\"error\":";
  if (response.error) {
    out += "{\"code\":";
    append_json_string(out, response.error->code);
    out += ",\"message\":";
    append_json_string(out, response.error->message);
    out += "}";
  } else {
    out += "null";
  }
  out += "}";
  return std::monostate{};
}

}  // namespace json
}  // namespace kest::rpc
