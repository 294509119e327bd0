/*
 * Decodes request and parameter documents into records, and encodes responses. Each record type is
 * described by a RecordSpec table whose field readers fill the record. read_record accepts a
 * record either as an object (members in any order, unknown keys skipped) or as an array (fields
 * in table order), and nested records recurse through read_record. Errors are thrown as ReadError
 * and turned into DecodeError by decode_document, which also rejects any non-whitespace after the
 * record. encode_response swaps in a fixed error document when writing fails.
 */
#include "rpc/messages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rpc/json_reader.hpp"
#include "rpc/json_writer.hpp"

namespace kest::rpc {

namespace {

using json::Reader;
using json::ReadError;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

// The error is left unpositioned; read_record gives it a position later, once the record's closing
// bracket has been looked for.
ReadError shape_error(std::string description) {
  ReadError e;
  e.description = std::move(description);
  return e;
}

std::string read_string(Reader& r) {
  const auto c = r.skip_whitespace();
  if (!c) r.fail_peek(kEofValue);
  if (*c != '"') r.fail_invalid_type("a string");
  r.eat();
  std::string out;
  r.read_string_body(out);
  return out;
}

// At end of input the comparison fails, so read_string reports the EOF. An 'n' that does not spell
// `null` is rejected by read_ident.
std::optional<std::string> read_optional_string(Reader& r) {
  if (r.skip_whitespace() == 'n') {
    r.eat();
    r.read_ident("ull");
    return std::nullopt;
  }
  return read_string(r);
}

bool read_bool(Reader& r) {
  const auto c = r.skip_whitespace();
  if (!c) r.fail_peek(kEofValue);
  if (*c == 't') {
    r.eat();
    r.read_ident("rue");
    return true;
  }
  if (*c == 'f') {
    r.eat();
    r.read_ident("alse");
    return false;
  }
  r.fail_invalid_type("a boolean");
}

// Only a non-negative integer up to `max` is accepted. For "u32", 4294967296 and -1 each fail as
// an "invalid value", 1.5 fails as an "invalid type", and a non-numeric start is rejected before
// read_number runs.
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
  const auto c = r.skip_whitespace();
  if (!c) r.fail_peek(kEofValue);
  if (*c != '-' && !(*c >= '0' && *c <= '9')) r.fail_invalid_type(expected);
  const json::Number n = r.read_number();
  switch (n.kind) {
    case json::Number::Kind::unsigned_int:
      if (n.u > max) {
        r.fail("invalid value: " + json::describe_unexpected(n) + ", expected " +
               std::string(expected));
      }
      return n.u;
    case json::Number::Kind::signed_int:
      r.fail("invalid value: " + json::describe_unexpected(n) + ", expected " +
             std::string(expected));
    case json::Number::Kind::floating:
      break;
  }
  r.fail("invalid type: " + json::describe_unexpected(n) + ", expected " + std::string(expected));
}

// One field of a record: its key, whether it may be left out of an object (and of an array,
// for fields with a default), and how its value is read into the record.
template <class Record>
struct Field {
  std::string_view key;
  // Whatever is absent keeps the value it got from the record's value-initialization.
  enum class Absent { required, optional, defaulted } absent;
  void (*read)(Reader&, Record&);
};

template <class Record, std::size_t N>
struct RecordSpec {
  std::string_view name;        // "struct HelperRequest"
  std::string_view positional;  // "struct HelperRequest with 5 elements"
  std::array<Field<Record>, N> fields;
};

template <class Record, std::size_t N>
Record read_members(Reader& r, const RecordSpec<Record, N>& spec) {
  // Value-initialization supplies the values of optional and defaulted fields that never appear.
  Record rec{};
  std::array<bool, N> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    const auto c = r.skip_whitespace();
    if (!c) r.fail_peek(kEofObject);
    // The closing brace is not consumed here; end_object reads it in read_record.
    if (*c == '}') break;
    if (first) {
      first = false;
      if (*c != '"') r.fail_peek("key must be a string");
    } else if (*c == ',') {
      r.eat();
      const auto d = r.skip_whitespace();
      if (!d) r.fail_peek(kEofValue);
      if (*d == '}') r.fail_peek("trailing comma");
      if (*d != '"') r.fail_peek("key must be a string");
    } else {
      r.fail_peek("expected `,` or `}`");
    }
    r.eat();
    key.clear();
    r.read_string_body(key);

    // Linear search over the table; an index of N marks an unknown key, whose value is skipped.
    // Only known keys are checked for duplicates, so an unknown key may repeat.
    std::size_t index = N;
    for (std::size_t k = 0; k < N; ++k) {
      if (spec.fields[k].key == key) index = k;
    }
    if (index < N && seen[index]) {
      throw shape_error("duplicate field `" + std::string(spec.fields[index].key) + "`");
    }
    const auto colon = r.skip_whitespace();
    if (!colon) r.fail_peek(kEofObject);
    if (*colon != ':') r.fail_peek("expected `:`");
    r.eat();
    if (index < N) {
      spec.fields[index].read(r, rec);
      seen[index] = true;
    } else {
      r.skip_value();
    }
  }
  // If several required fields are missing, the error names the first one in table order.
  for (std::size_t k = 0; k < N; ++k) {
    if (!seen[k] && spec.fields[k].absent == Field<Record>::Absent::required) {
      throw shape_error("missing field `" + std::string(spec.fields[k].key) + "`");
    }
  }
  return rec;
}

template <class Record, std::size_t N>
Record read_elements(Reader& r, const RecordSpec<Record, N>& spec) {
  // The loop always visits all N slots. Because ']' is never consumed, every slot after the array
  // ends sees it again. For example, a four-element request array reaches k=4, where the required
  // auth field gives "invalid length 4, expected struct HelperRequest with 5 elements".
  Record rec{};
  bool first = true;
  for (std::size_t k = 0; k < N; ++k) {
    const auto c = r.skip_whitespace();
    if (!c) r.fail_peek(kEofList);
    bool present;
    if (*c == ']') {
      present = false;
    } else if (first) {
      first = false;
      present = true;
    } else if (*c == ',') {
      r.eat();
      const auto d = r.skip_whitespace();
      if (!d) r.fail_peek(kEofValue);
      if (*d == ']') r.fail_peek("trailing comma");
      present = true;
    } else {
      r.fail_peek("expected `,` or `]`");
    }
    if (present) {
      spec.fields[k].read(r, rec);
    } else if (spec.fields[k].absent != Field<Record>::Absent::defaulted) {
      throw shape_error("invalid length " + std::to_string(k) + ", expected " +
                        std::string(spec.positional));
    }
  }
  return rec;
}

// Reads a record given as an object or as an array. An error about the record's shape is
// positioned after the record's closing bracket has been looked for.
template <class Record, std::size_t N>
Record read_record(Reader& r, const RecordSpec<Record, N>& spec) {
  const auto c = r.skip_whitespace();
  if (!c) r.fail_peek(kEofValue);
  const bool object = *c == '{';
  if (!object && *c != '[') r.fail_invalid_type(spec.name);
  r.eat();
  std::optional<Record> rec;
  std::optional<ReadError> error;
  // An error from the contents is held back so that the closing bracket is still looked for and
  // the index moves past it.
  try {
    rec = object ? read_members(r, spec) : read_elements(r, spec);
  } catch (ReadError& e) {
    error = std::move(e);
  }
  std::optional<ReadError> end_error = object ? json::end_object(r) : json::end_array(r);
  // The contents' error takes precedence and discards any closing-bracket error. fix_and_rethrow
  // positions it at the current index only if it has no position yet, so errors from nested
  // records keep their own.
  if (error) r.fix_and_rethrow(std::move(*error));
  if (end_error) throw std::move(*end_error);
  return std::move(*rec);
}

using ReqField = Field<HelperRequest>;
using AuthField = Field<HelperAuth>;
using StartField = Field<StartParams>;
using PrioField = Field<PriorityParams>;

// This is defined before kRequestSpec because the request's auth reader refers to it by name.
const RecordSpec<HelperAuth, 2> kAuthSpec{
    "struct HelperAuth",
    "struct HelperAuth with 2 elements",
    {{
        {"timestamp", AuthField::Absent::required,
         [](Reader& r, HelperAuth& a) { a.timestamp = read_unsigned(r, UINT64_MAX, "u64"); }},
        {"signature", AuthField::Absent::required,
         [](Reader& r, HelperAuth& a) { a.signature = read_string(r); }},
    }}};

const RecordSpec<HelperRequest, 5> kRequestSpec{
    "struct HelperRequest",
    "struct HelperRequest with 5 elements",
    {{
        {"version", ReqField::Absent::required,
         [](Reader& r, HelperRequest& q) {
           // read_unsigned has already rejected values above UINT32_MAX, so the cast cannot
           // truncate.
           q.version = static_cast<std::uint32_t>(read_unsigned(r, UINT32_MAX, "u32"));
         }},
        {"id", ReqField::Absent::required,
         [](Reader& r, HelperRequest& q) { q.id = read_string(r); }},
        {"method", ReqField::Absent::required,
         [](Reader& r, HelperRequest& q) { q.method = read_string(r); }},
        {"body", ReqField::Absent::defaulted,
         [](Reader& r, HelperRequest& q) { q.body = read_string(r); }},
        {"auth", ReqField::Absent::required,
         [](Reader& r, HelperRequest& q) { q.auth = read_record(r, kAuthSpec); }},
    }}};

const RecordSpec<StartParams, 3> kStartSpec{
    "struct StartParams",
    "struct StartParams with 3 elements",
    {{
        {"path", StartField::Absent::required,
         [](Reader& r, StartParams& p) { p.path = read_string(r); }},
        {"arg", StartField::Absent::required,
         [](Reader& r, StartParams& p) { p.arg = read_string(r); }},
        {"home_dir", StartField::Absent::optional,
         [](Reader& r, StartParams& p) { p.home_dir = read_optional_string(r); }},
    }}};

const RecordSpec<PriorityParams, 2> kPrioritySpec{
    "struct PriorityParams",
    "struct PriorityParams with 2 elements",
    {{
        {"process_name", PrioField::Absent::required,
         [](Reader& r, PriorityParams& p) { p.process_name = read_string(r); }},
        {"enable", PrioField::Absent::required,
         [](Reader& r, PriorityParams& p) { p.enable = read_bool(r); }},
    }}};

template <class Record, std::size_t N>
Result<Record, DecodeError> decode_document(std::string_view text,
                                            const RecordSpec<Record, N>& spec) {
  Reader r(text);
  try {
    Record rec = read_record(r, spec);
    // Only whitespace may follow the record; any other byte fails at its position.
    if (r.skip_whitespace()) r.fail_peek("trailing characters");
    return rec;
  } catch (const ReadError& e) {
    // Every error, whether syntax or shape, leaves this function as a DecodeError carrying the
    // positioned message text.
    return Result<Record, DecodeError>::failure(DecodeError{e.message()});
  }
}

}  // namespace

HelperResponse HelperResponse::success(std::string id, std::optional<JsonValue> data) {
  HelperResponse r;
  r.id = std::move(id);
  r.ok = true;
  // A data value holding null is dropped, leaving `data` unset; it is written as null either way.
  if (data && !std::holds_alternative<std::nullptr_t>(data->value)) r.data = std::move(data);
  return r;
}

HelperResponse HelperResponse::failure(std::string id, std::string code, std::string message) {
  HelperResponse r;
  r.id = std::move(id);
  r.ok = false;
  r.error = HelperError{std::move(code), std::move(message)};
  return r;
}

Result<HelperRequest, DecodeError> decode_request(std::string_view text) {
  return decode_document(text, kRequestSpec);
}

Result<StartParams, DecodeError> decode_start_params(std::string_view text) {
  return decode_document(text, kStartSpec);
}

Result<PriorityParams, DecodeError> decode_priority_params(std::string_view text) {
  return decode_document(text, kPrioritySpec);
}

// The partially written `out` is discarded on failure. The fallback keeps the request id, reports
// version 1, ok false and code ENCODE_ERROR, and uses the writer's failure text as its message.
std::string encode_response(const HelperResponse& response) {
  std::string out;
  const auto encoded = json::write_response(out, response);
  if (encoded) return out;
  // The fallback document is built from plain strings only, so it cannot fail.
  std::string fallback = "{\"version\":1,\"id\":";
  append_json_string(fallback, response.id);
  fallback += ",\"ok\":false,\"data\":null,\"error\":{\"code\":\"ENCODE_ERROR\",\"message\":";
  append_json_string(fallback, encoded.error());
  fallback += "}}";
  return fallback;
}

}  // namespace kest::rpc
