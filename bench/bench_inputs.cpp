/*
 * Builds the fixed inputs that the benchmarks share: a 32-byte key made by formula, two signed
 * request texts (a typical one and one near the frame limit) and two success responses. Each
 * accessor builds its value once, in a function-local static, and returns a reference to it, so
 * every benchmark sees the same bytes. The requests are signed with bench_key at BENCH_TIMESTAMP,
 * so they authenticate only against that key with a clock pinned to that timestamp.
 */
#include "bench_inputs.hpp"

#include "common/limits.hpp"
#include "crypto/sha256.hpp"
#include "rpc/auth.hpp"

namespace kest::bench {

namespace {

// Writes a signed request document with the fields in their declared order.
std::string request_document(std::string id, std::string method, std::string body) {
  rpc::HelperRequest request;
  request.version = rpc::HELPER_PROTOCOL_VERSION;
  request.id = std::move(id);
  request.method = std::move(method);
  request.body = std::move(body);
  request.auth.timestamp = BENCH_TIMESTAMP;
  // Signed from the record's fields before the text is written, so the document below must carry
  // exactly these values.
  request.auth.signature = rpc::sign_request(bench_key(), request);

  std::string text = "{\"version\":1,\"id\":";
  // Escaping happens here: every quote in the body gains a backslash, which large_request_text
  // allows for.
  rpc::append_json_string(text, request.id);
  text += ",\"method\":";
  rpc::append_json_string(text, request.method);
  text += ",\"body\":";
  rpc::append_json_string(text, request.body);
  text += ",\"auth\":{\"timestamp\":" + std::to_string(request.auth.timestamp) +
          ",\"signature\":\"" + request.auth.signature + "\"}}";
  return text;
}

// A JSON document of about `size` bytes: an array of priority records, as a body might carry.
std::string large_body(std::size_t size) {
  std::string body = "[";
  // Each record is under 80 bytes (for example, about 50 for n = 1000), so stopping with 80 bytes
  // to spare keeps the body, with its closing bracket, just under `size`.
  for (unsigned n = 0; body.size() + 80 < size; ++n) {
    if (n != 0) body += ',';
    body += "{\"process_name\":\"worker-" + std::to_string(n) +
            ".exe\",\"enable\":" + (n % 3 == 0 ? "true" : "false") + "}";
  }
  body += ']';
  return body;
}

}  // namespace

const std::vector<std::uint8_t>& bench_key() {
  static const std::vector<std::uint8_t> key = [] {
    std::vector<std::uint8_t> k(32);
    // Each byte is 0x5a XOR 7·i, truncated to 8 bits. For example, i = 0 gives 0x5a and i = 1
    // gives 0x5d. Every run signs with the same key.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
    return k;
  }();
  return key;
}

std::string bench_key_hex() {
  return crypto::to_hex(bench_key());
}

const std::string& typical_request_text() {
  static const std::string text = request_document(
      "42", "core.start",
      R"({"path":"C:\\Program Files\\Kest\\core\\kest-core.exe","arg":"--port=41750","home_dir":"C:\\Users\\ada\\AppData\\Roaming\\Kest"})");
  return text;
}

const std::string& large_request_text() {
  static const std::string text = [] {
    // Inside the request's string every quote of the body gains a backslash; size the body so
    // that the escaped document stays just under the frame limit.
    const std::string sample = large_body(MAX_FRAME_LEN / 2);
    std::size_t quotes = 0;
    for (const char c : sample) quotes += c == '"' ? 1 : 0;
    const double growth =
        static_cast<double>(sample.size() + quotes) / static_cast<double>(sample.size());
    // The document with an empty body is everything except the body; 512 further bytes are kept as
    // margin before dividing by the growth.
    const std::size_t envelope = request_document("43", "process.set_priority", "").size();
    const auto body_size =
        static_cast<std::size_t>(static_cast<double>(MAX_FRAME_LEN - envelope - 512) / growth);
    return request_document("43", "process.set_priority", large_body(body_size));
  }();
  return text;
}

const rpc::HelperResponse& typical_response() {
  static const rpc::HelperResponse response = rpc::HelperResponse::success(
      "42", rpc::JsonValue("9f2c6a1e0b7d4c3a8e5f1d2b6c9a0e4f7b3d5c1a8e2f6b0d4c9a7e3f1b5d2c8a"));
  return response;
}

const rpc::HelperResponse& large_response() {
  static const rpc::HelperResponse response = [] {
    rpc::JsonValue::Array lines;
    // The quotes and backslashes make the encoder escape; each line grows to at least 10000
    // characters, and 100 numbered lines give about 1 MB.
    std::string line = "Core stderr: \"C:\\Program Files\\Kest\\core\\kest-core.exe\" ";
    while (line.size() < 10000) line += "loaded module C:\\Windows\\System32\\kernel32.dll; ";
    for (int n = 0; n < 100; ++n) lines.emplace_back(std::to_string(n) + " " + line);
    return rpc::HelperResponse::success("44", rpc::JsonValue(std::move(lines)));
  }();
  return response;
}

}  // namespace kest::bench
