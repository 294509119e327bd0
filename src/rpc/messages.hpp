#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rpc/json_value.hpp"

namespace kest::rpc {

inline constexpr std::uint32_t HELPER_PROTOCOL_VERSION = 1;

struct HelperAuth {
  std::uint64_t timestamp = 0;
  std::string signature;
};

struct HelperRequest {
  std::uint32_t version = 0;
  std::string id;
  std::string method;
  std::string body;  // absent in the document means empty
  HelperAuth auth;
};

struct StartParams {
  std::string path;
  std::string arg;
  std::optional<std::string> home_dir;
};

struct PriorityParams {
  std::string process_name;
  bool enable = false;
};

struct HelperError {
  std::string code;
  std::string message;
  bool operator==(const HelperError&) const = default;
};

struct HelperResponse {
  std::uint32_t version = HELPER_PROTOCOL_VERSION;
  std::string id;
  bool ok = false;
  std::optional<JsonValue> data;
  std::optional<HelperError> error;

  // A success with the given data (nothing means null).
  static HelperResponse success(std::string id, std::optional<JsonValue> data = std::nullopt);
  // A failure with the given error code and message.
  static HelperResponse failure(std::string id, std::string code, std::string message);

 private:
  HelperResponse() = default;
};

// The first problem found while decoding, as "{description} at line {l} column {c}".
struct DecodeError {
  std::string message;
};

// Decodes one frame's text into a request.
Result<HelperRequest, DecodeError> decode_request(std::string_view text);

// Decodes a "core.start" body.
Result<StartParams, DecodeError> decode_start_params(std::string_view text);

// Decodes a "process.set_priority" body.
Result<PriorityParams, DecodeError> decode_priority_params(std::string_view text);

// Encodes a response as compact JSON; never fails (falls back to an ENCODE_ERROR document).
std::string encode_response(const HelperResponse& response);

// Writes `text` as a JSON string literal (quotes included) with the protocol's escapes.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kest::rpc
