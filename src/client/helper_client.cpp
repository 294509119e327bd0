/*
 * Builds signed request documents and reads response documents on the client side. call takes a
 * fresh id, signs a request with the current timestamp through signed_request, sends it with
 * exchange_frame and hands the answer to decode_response. decode_response parses the whole text
 * with a depth-bounded recursive JSON reader, then checks the members a response must have and
 * that ok agrees with the presence of an error. start_body and priority_body build the JSON bodies
 * of two methods, escaping strings through append_json_string.
 */
#include "client/helper_client.hpp"

#include <atomic>
#include <utility>

#include "rpc/auth.hpp"
#include "rpc/json_reader.hpp"

namespace kest::client {

namespace {

constexpr int kMaxDepth = 128;

// Parses one JSON value at the reader's position; depth counts enclosing containers, so nesting
// deeper than kMaxDepth stops before it can exhaust the stack.
rpc::JsonValue parse_value(rpc::json::Reader& r, int depth) {
  if (depth > kMaxDepth) r.fail("recursion limit exceeded");
  const auto c = r.skip_whitespace();
  if (!c) r.fail("EOF while parsing a value");
  switch (*c) {
    case '{': {
      r.eat();
      rpc::JsonValue::Object object;
      auto next = r.skip_whitespace();
      if (next == '}') {
        r.eat();
        return object;
      }
      for (;;) {
        // After a comma another key must follow, so a trailing comma as in {"a":1,} is refused
        // here.
        if (next != '"') r.fail("key must be a string");
        r.eat();
        std::string key;
        r.read_string_body(key);
        if (r.skip_whitespace() != ':') r.fail("expected `:`");
        r.eat();
        // A repeated key overwrites the earlier value, so the last one wins.
        object[std::move(key)] = parse_value(r, depth + 1);
        next = r.skip_whitespace();
        if (next == '}') {
          r.eat();
          return object;
        }
        if (next != ',') r.fail("expected `,` or `}`");
        r.eat();
        next = r.skip_whitespace();
      }
    }
    case '[': {
      r.eat();
      rpc::JsonValue::Array array;
      if (r.skip_whitespace() == ']') {
        r.eat();
        return array;
      }
      for (;;) {
        // A trailing comma in an array reaches parse_value at ']' and fails as expected value.
        array.push_back(parse_value(r, depth + 1));
        const auto next = r.skip_whitespace();
        if (next == ']') {
          r.eat();
          return array;
        }
        if (next != ',') r.fail("expected `,` or `]`");
        r.eat();
      }
    }
    case '"': {
      r.eat();
      std::string s;
      r.read_string_body(s);
      return s;
    }
    case 't':
      r.eat();
      // The first letter is already eaten; read_ident checks the rest of the literal.
      r.read_ident("rue");
      return rpc::JsonValue(true);
    case 'f':
      r.eat();
      r.read_ident("alse");
      return rpc::JsonValue(false);
    case 'n':
      r.eat();
      r.read_ident("ull");
      return nullptr;
    default:
      break;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    const auto n = r.read_number();
    // The reader decides whether the number is unsigned, signed or floating, and the matching
    // JsonValue alternative is kept; decode_response depends on this, since version must be
    // unsigned.
    switch (n.kind) {
      case rpc::json::Number::Kind::unsigned_int:
        return rpc::JsonValue(n.u);
      case rpc::json::Number::Kind::signed_int:
        return rpc::JsonValue(n.i);
      case rpc::json::Number::Kind::floating:
        return rpc::JsonValue(n.f);
    }
  }
  // Any other first character does not start a value.
  r.fail("expected value");
}

Result<ClientResponse, ClientError> malformed(std::string why) {
  return Result<ClientResponse, ClientError>::failure(
      ClientError{ClientErrorKind::malformed_response, "malformed response: " + std::move(why)});
}

// Null when the key is absent or holds another type, so callers treat a wrong type as missing.
template <class T>
const T* member(const rpc::JsonValue::Object& object, const std::string& key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : std::get_if<T>(&it->second.value);
}

}  // namespace

Result<ClientResponse, ClientError> decode_response(std::string_view text) {
  rpc::JsonValue document;
  try {
    rpc::json::Reader reader(text);
    document = parse_value(reader, 0);
    // Text after the first complete value makes the response malformed.
    if (reader.skip_whitespace()) reader.fail("trailing characters");
  } catch (const rpc::json::ReadError& e) {
    // A ReadError from the reader becomes a malformed_response error carrying its message.
    return malformed(e.message());
  }
  const auto* object = std::get_if<rpc::JsonValue::Object>(&document.value);
  if (object == nullptr) return malformed("not an object");
  ClientResponse response;
  response.text = std::string(text);
  // A version written as a negative or fractional number is not an unsigned integer and counts as
  // missing.
  const auto* version = member<std::uint64_t>(*object, "version");
  const auto* id = member<std::string>(*object, "id");
  const auto* ok = member<bool>(*object, "ok");
  if (version == nullptr || id == nullptr || ok == nullptr) {
    return malformed("`version`, `id` or `ok` missing or of the wrong type");
  }
  response.version = *version;
  response.id = *id;
  response.ok = *ok;
  // An explicit null for data or error is treated as if the member were absent.
  if (const auto it = object->find("data");
      it != object->end() && !std::holds_alternative<std::nullptr_t>(it->second.value)) {
    response.data = it->second;
  }
  if (const auto it = object->find("error");
      it != object->end() && !std::holds_alternative<std::nullptr_t>(it->second.value)) {
    const auto* error = std::get_if<rpc::JsonValue::Object>(&it->second.value);
    const auto* code = error ? member<std::string>(*error, "code") : nullptr;
    const auto* message = error ? member<std::string>(*error, "message") : nullptr;
    if (code == nullptr || message == nullptr) return malformed("`error` is not an error object");
    response.error = rpc::HelperError{*code, *message};
  }
  // ok true requires no error and ok false requires one; e.g. {"version":1,"id":"x","ok":false} is
  // malformed.
  if (response.ok == response.error.has_value()) {
    return malformed("`ok` disagrees with `error`");
  }
  return response;
}

std::string start_body(std::string_view path, std::string_view arg,
                       const std::optional<std::string>& home_dir) {
  std::string body = "{\"path\":";
  rpc::append_json_string(body, path);
  body += ",\"arg\":";
  rpc::append_json_string(body, arg);
  body += ",\"home_dir\":";
  // A missing home_dir is sent as JSON null instead of being omitted.
  if (home_dir) {
    rpc::append_json_string(body, *home_dir);
  } else {
    body += "null";
  }
  body += "}";
  return body;
}

std::string priority_body(std::string_view process_name, bool enable) {
  std::string body = "{\"process_name\":";
  rpc::append_json_string(body, process_name);
  body += enable ? ",\"enable\":true}" : ",\"enable\":false}";
  return body;
}

std::string signed_request(std::span<const std::uint8_t> key, std::string_view id,
                           std::string_view method, std::string_view body,
                           std::uint64_t timestamp) {
  rpc::HelperRequest request;
  request.version = rpc::HELPER_PROTOCOL_VERSION;
  request.id = std::string(id);
  request.method = std::string(method);
  request.body = std::string(body);
  request.auth.timestamp = timestamp;
  // The signature is computed over the request fields before serialization, so the text below must
  // carry the very same values.
  request.auth.signature = rpc::sign_request(key, request);

  std::string text = "{\"version\":" + std::to_string(request.version) + ",\"id\":";
  rpc::append_json_string(text, request.id);
  text += ",\"method\":";
  rpc::append_json_string(text, request.method);
  text += ",\"body\":";
  rpc::append_json_string(text, request.body);
  // auth is written as an object holding the same timestamp that was signed.
  text += ",\"auth\":{\"timestamp\":" + std::to_string(timestamp) + ",\"signature\":";
  rpc::append_json_string(text, request.auth.signature);
  text += "}}";
  return text;
}

std::uint64_t current_timestamp() {
  return rpc::unix_seconds_from_file_time(rpc::read_system_file_time());
}

Result<ClientResponse, ClientError> call(const PipeOptions& options,
                                         std::span<const std::uint8_t> key, std::string_view method,
                                         std::string_view body) {
  // A process-wide atomic counter, so ids run c1, c2, ... and stay distinct across threads.
  static std::atomic<std::uint64_t> counter{0};
  const std::string id = "c" + std::to_string(++counter);
  auto answer = exchange_frame(options, signed_request(key, id, method, body, current_timestamp()));
  // Transport errors pass through unchanged; only an answer that arrived is decoded.
  if (!answer) return Result<ClientResponse, ClientError>::failure(std::move(answer).error());
  return decode_response(*answer);
}

}  // namespace kest::client
