// Decodes arbitrary text as a request and as both bodies. A decoded request is written back
// as a document and must decode to the same values; an error must carry its position; every
// response built from the input must be well-formed.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "common/utf.hpp"
#include "rpc/messages.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_error_form(const std::string& message) {
  static const std::regex form(".+ at line [1-9][0-9]* column [0-9]+");
  check(std::regex_match(message, form));
}

std::string request_document(const kest::rpc::HelperRequest& r) {
  std::string out = "{\"version\":" + std::to_string(r.version) + ",\"id\":";
  kest::rpc::append_json_string(out, r.id);
  out += ",\"method\":";
  kest::rpc::append_json_string(out, r.method);
  out += ",\"body\":";
  kest::rpc::append_json_string(out, r.body);
  out += ",\"auth\":[" + std::to_string(r.auth.timestamp) + ",";
  kest::rpc::append_json_string(out, r.auth.signature);
  out += "]}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Frames reach the decoder only when they are valid UTF-8.
  if (kest::validate_utf8(text)) return 0;

  auto request = kest::rpc::decode_request(text);
  if (request) {
    const std::string again = request_document(*request);
    auto round = kest::rpc::decode_request(again);
    check(round.has_value());
    check(round->version == request->version && round->id == request->id &&
          round->method == request->method && round->body == request->body &&
          round->auth.timestamp == request->auth.timestamp &&
          round->auth.signature == request->auth.signature);
    const std::string response =
        kest::rpc::encode_response(kest::rpc::HelperResponse::success(request->id, request->body));
    check(!kest::validate_utf8(response));
  } else {
    check_error_form(request.error().message);
    const std::string response = kest::rpc::encode_response(
        kest::rpc::HelperResponse::failure("", "INVALID_REQUEST", request.error().message));
    check(response.rfind("{\"version\":1,\"id\":\"\",\"ok\":false,", 0) == 0);
  }

  if (auto start = kest::rpc::decode_start_params(text); !start)
    check_error_form(start.error().message);
  if (auto prio = kest::rpc::decode_priority_params(text); !prio)
    check_error_form(prio.error().message);
  return 0;
}
