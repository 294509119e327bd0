/*
 * Exercises the request decoder, the two parameter decoders, the response encoder and float
 * formatting against exact expected strings. Failures are compared by full message text, including
 * the line and column where the reader stopped, so any change to error wording or position
 * counting shows up here. Successful decodes are checked field by field after escapes are
 * resolved. Encoded responses are compared byte for byte, covering member order, escaping and the
 * fallback taken when a value cannot be written.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rpc/json_reader.hpp"
#include "rpc/messages.hpp"

namespace {

using kest::rpc::decode_priority_params;
using kest::rpc::decode_request;
using kest::rpc::decode_start_params;
using kest::rpc::encode_response;
using kest::rpc::HelperResponse;

// One decoder input paired with the exact error message it must produce.
struct DecodeCase {
  std::string text;
  const char* error;  // nullptr: decodes
};

// Reduces a decode result to its error text, or to the empty string on success, so one table can
// mix failing and passing inputs.
std::string decode_message(const std::string& text) {
  auto r = decode_request(text);
  return r ? std::string() : r.error().message;
}

// Several rows trace how numbers are classified. 4294967296 fits an integer but not u32, so it is
// an "invalid value". 18446744073709551616 is past u64 and is read as the float
// 1.8446744073709552e19, so it is an "invalid type". "-0" is also read as a float, -0.0. Positions
// follow the reader: "{}" reports column 2, after the closing brace, while "" reports column 0.
TEST(DecodeRequest, ErrorTextsAndPositions) {
  // A complete, valid auth member, so that rows using it fail only at the point under test.
  const std::string auth = R"("auth":{"timestamp":5,"signature":"s"})";
  const std::vector<DecodeCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"method":"m"})", "missing field `id` at line 1 column 26"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      // How the found string is shown: escapes for quotes, controls and invisible characters.
      {"{\"version\":\"q\\\"\\\\\\n\\u0001\\u00a0\xC3\xA9'\"}",
       "invalid type: string \"q\\\"\\\\\\n\\u{1}\\u{a0}\xC3\xA9'\", expected u32 at line 1 column "
       "35"},
      {R"({"version":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 31"},
      {R"({"version":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
      {R"({"version":1e400})", "number out of range at line 1 column 16"},
      {R"({"version":01})", "invalid number at line 1 column 13"},
      {R"({"version":1.})", "invalid number at line 1 column 14"},
      {R"({"version":-})", "invalid number at line 1 column 13"},
      {R"({"version":null})", "invalid type: null, expected u32 at line 1 column 15"},
      {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {R"({"version":[1]})", "invalid type: sequence, expected u32 at line 1 column 11"},
      {R"({"version":{}})", "invalid type: map, expected u32 at line 1 column 11"},
      {R"({"version":nul})", "expected ident at line 1 column 15"},
      {R"({"version":1,"id":"a","id":"b"})", "duplicate field `id` at line 1 column 26"},
      {R"({"version":1,"id":"a","method":"m","body":null,)" + auth + "}",
       "invalid type: null, expected a string at line 1 column 46"},
      {R"({"version":1,"id":"a","method":"m","auth":null})",
       "invalid type: null, expected struct HelperAuth at line 1 column 46"},
      {R"({"version":1,"id":"a","method":"m","auth":{"timestamp":-5,"signature":""}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 57"},
      {R"({"version":1,"id":"a","method":"m","auth":{"timestamp":1}})",
       "missing field `signature` at line 1 column 57"},
      {R"({"version":1,"id":"a","method":"m",)" + auth + "} x",
       "trailing characters at line 1 column 76"},
      {R"({"version":1,"id":"a","method":"m",)" + auth + ",}",
       "trailing comma at line 1 column 75"},
      {R"({"version":1 "id":"a"})", "expected `,` or `}` at line 1 column 14"},
      {R"({"version" 1})", "expected `:` at line 1 column 12"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"version":1,"id":"a)", "EOF while parsing a string at line 1 column 20"},
      {"{\"version\":1,\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {R"({"version":1,"id":"\q"})", "invalid escape at line 1 column 21"},
      {R"({"version":1,"id":"\uDC00"})",
       "lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"version":1,"id":"\uD800x"})", "unexpected end of hex escape at line 1 column 26"},
      {R"({"version":1,"id":"\u12"})", "invalid escape at line 1 column 25"},
      {R"({"version":1,"id":"\u12)", "EOF while parsing a string at line 1 column 23"},
      {"{\"version\":1,\n\"id\":5}",
       "invalid type: integer `5`, expected a string at line 2 column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct HelperRequest at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct HelperRequest at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      // Skipped members must still be well-formed.
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      // Positional form.
      {R"([1,"7","m"])",
       "invalid length 4, expected struct HelperRequest with 5 elements at line 1 column 11"},
      {R"([1,"7"])",
       "invalid length 2, expected struct HelperRequest with 5 elements at line 1 column 7"},
      {R"([])",
       "invalid length 0, expected struct HelperRequest with 5 elements at line 1 column 2"},
      {R"([1,"7","m","",[0,""],6])", "trailing characters at line 1 column 22"},
      {R"([1,"7","m","",[0,""],])", "trailing comma at line 1 column 22"},
      {R"([1,"7","m","",[0]])",
       "invalid length 1, expected struct HelperAuth with 2 elements at line 1 column 17"},
      // Decodes.
      {R"({"version":1,"id":"a","method":"m",)" + auth + "} \r\n\t", nullptr},
      {R"([1,"7","core.stop","",[0,""]])", nullptr},
      {R"({"version":2,"ID":{"deep":[[[]]]},"id":"a","method":"m",)" + auth + "}", nullptr},
  };
  // A null expectation becomes "", which decode_message returns for a successful decode.
  for (const auto& c : cases) {
    const std::string got = decode_message(c.text);
    EXPECT_EQ(got, c.error ? c.error : "") << "input: " << c.text;
  }
}

TEST(DecodeRequest, FieldsAreReadWithEscapesResolved) {
  auto r = decode_request(
      R"({"\u0069d":"\"\\\n\u00e9\ud83d\ude00","version":1,"method":"core.start","auth":[18446744073709551615,"AB"],"body":"{\"path\":1}"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "\"\\\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->method, "core.start");
  // body is kept as the raw string value; the JSON text inside it is not parsed here.
  EXPECT_EQ(r->body, "{\"path\":1}");
  // The largest u64 value must survive without loss.
  EXPECT_EQ(r->auth.timestamp, 18446744073709551615ull);
  EXPECT_EQ(r->auth.signature, "AB");

  // A request without a body member still decodes, and body is left empty.
  auto no_body =
      decode_request(R"({"version":1,"id":"","method":"m","auth":{"timestamp":0,"signature":""}})");
  ASSERT_TRUE(no_body);
  EXPECT_EQ(no_body->body, "");
}

TEST(DecodeParams, StartAndPriorityBodies) {
  // The unknown "extra" member is skipped, and an absent home_dir leaves the optional empty.
  auto s = decode_start_params(R"({"path":"C:\\c.exe","arg":"x","extra":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, "C:\\c.exe");
  EXPECT_FALSE(s->home_dir.has_value());
  // An explicit null home_dir is treated like an absent one.
  auto s2 = decode_start_params(R"({"path":"p","arg":"","home_dir":null})");
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->home_dir.has_value());
  // In the positional form all three elements are required, and "" gives a present, empty
  // home_dir; a two-element array is rejected below.
  auto s3 = decode_start_params(R"(["p","a",""])");
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->home_dir, std::optional<std::string>(""));

  const std::vector<std::pair<std::string, std::string>> start_errors = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
      {R"({"path":"p","arg":"a","home_dir":5})",
       "invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"(["p","a"])",
       "invalid length 2, expected struct StartParams with 3 elements at line 1 column 9"},
      {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
  };
  for (const auto& [text, msg] : start_errors) {
    auto r = decode_start_params(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, msg) << text;
  }

  // Both members are required, and enable accepts only a JSON boolean, not the string "true".
  auto p = decode_priority_params(R"({"enable":true,"process_name":"app.exe"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->process_name, "app.exe");
  EXPECT_TRUE(p->enable);
  const std::vector<std::pair<std::string, std::string>> prio_errors = {
      {"{}", "missing field `process_name` at line 1 column 2"},
      {R"({"process_name":"a","enable":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 35"},
      {R"({"process_name":"a"})", "missing field `enable` at line 1 column 20"},
  };
  for (const auto& [text, msg] : prio_errors) {
    auto r = decode_priority_params(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, msg) << text;
  }
}

// Each input is 1 << 20 = 1048576 bytes long, and each must end with an ordinary error instead of
// exhausting the stack or running for a long time.
TEST(DecodeRequest, HostileInputEndsPromptlyWithAnError) {
  // Deeply nested brackets under a skipped key and as the document itself, and one huge string.
  std::string nested = R"({"x":)" + std::string(1 << 20, '[');
  // The brackets under the skipped key "x" are scanned to the end of the input, so the EOF is
  // reported at a column equal to the input's full length.
  EXPECT_EQ(decode_message(nested),
            "EOF while parsing a list at line 1 column " + std::to_string(nested.size()));
  // As a whole document this is the positional form, and its first element, the version, is
  // rejected as a sequence at column 1.
  EXPECT_EQ(decode_message(std::string(1 << 20, '[')),
            "invalid type: sequence, expected u32 at line 1 column 1");
  // A 1 MiB id string is within what the decoder accepts.
  std::string big =
      R"({"version":1,"id":")" + std::string(1 << 20, 'a') + R"(","method":"m","auth":[0,""]})";
  EXPECT_EQ(decode_message(big), "");
}

// Members are written in the order version, id, ok, data, error, with an absent data or error
// written as null.
TEST(EncodeResponse, ExactBytesAndEscapes) {
  EXPECT_EQ(encode_response(HelperResponse::success("7")),
            R"({"version":1,"id":"7","ok":true,"data":null,"error":null})");
  EXPECT_EQ(
      encode_response(HelperResponse::failure("", "INVALID_REQUEST", "x")),
      R"({"version":1,"id":"","ok":false,"data":null,"error":{"code":"INVALID_REQUEST","message":"x"}})");
  EXPECT_EQ(
      encode_response(
          HelperResponse::success("\"\\\n\x01\x1f\x7f/\xC3\xA9\b\f\r\t",
                                  kest::rpc::JsonValue(kest::rpc::JsonValue::Array{"a", ""}))),
      "{\"version\":1,\"id\":\"\\\"\\\\\\n\\u0001\\u001f\x7f/\xC3\xA9\\b\\f\\r\\t\",\"ok\":true,"
      "\"data\":[\"a\",\"\"],\"error\":null}");
  // The members are inserted as "b" and then "a", but the expected output lists "a" first.
  kest::rpc::JsonValue::Object obj;
  obj["b"] = kest::rpc::JsonValue(true);
  obj["a"] = kest::rpc::JsonValue(std::int64_t{-3});
  EXPECT_EQ(encode_response(HelperResponse::success("", kest::rpc::JsonValue(obj))),
            R"({"version":1,"id":"","ok":true,"data":{"a":-3,"b":true},"error":null})");
}

// Infinity has no JSON form. The encoder instead writes a failure response with code ENCODE_ERROR
// that keeps the escaped id. Only the start and end of its message are checked.
TEST(EncodeResponse, FallbackWhenAValueCannotBeWritten) {
  const std::string out = encode_response(HelperResponse::success(
      "q\"", kest::rpc::JsonValue(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(
      out.rfind(
          R"({"version":1,"id":"q\"","ok":false,"data":null,"error":{"code":"ENCODE_ERROR","message":")",
          0),
      0u)
      << out;
  EXPECT_EQ(out.substr(out.size() - 3), "\"}}");
}

// Integral values keep a trailing ".0" in plain notation. Exponent form is used from 1e16 upward
// and below 1e-5, so 1e-5 is written "0.00001" but 1e-6 becomes "1e-6". Exponents carry no '+' and
// no leading zeros, and the digits are the shortest that still round-trip.
TEST(FormatFloat, ShortestRoundTripLayout) {
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},           {-0.0, "-0.0"},    {1.5, "1.5"},
      {0.1, "0.1"},           {1e20, "1e20"},    {1.8446744073709552e19, "1.8446744073709552e19"},
      {123456.0, "123456.0"}, {1e16, "1e16"},    {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},     {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},   {-2.5, "-2.5"},
  };
  for (const auto& [v, s] : cases) EXPECT_EQ(kest::rpc::json::format_float(v), s) << s;
}

}  // namespace
