#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/pipe_client.hpp"
#include "common/result.hpp"
#include "rpc/json_value.hpp"
#include "rpc/messages.hpp"

namespace kest::client {

// A response document as the client reads it, with its original text.
struct ClientResponse {
  std::uint64_t version = 0;
  std::string id;
  bool ok = false;
  std::optional<rpc::JsonValue> data;     // absent when the document held null
  std::optional<rpc::HelperError> error;  // absent when the document held null
  std::string text;
};

// Decodes a response document; a malformed_response error when it is not one.
Result<ClientResponse, ClientError> decode_response(std::string_view text);

// The body of "core.start" for the given parameters.
std::string start_body(std::string_view path, std::string_view arg,
                       const std::optional<std::string>& home_dir);

// The body of "process.set_priority".
std::string priority_body(std::string_view process_name, bool enable);

// A request document for `method` and `body` signed with `key` at `timestamp` (seconds
// since 1970).
std::string signed_request(std::span<const std::uint8_t> key, std::string_view id,
                           std::string_view method, std::string_view body, std::uint64_t timestamp);

// The current time in seconds since 1970, as the service's clock reads it.
std::uint64_t current_timestamp();

// Signs a request with the current time, sends it and decodes the response.
Result<ClientResponse, ClientError> call(const PipeOptions& options,
                                         std::span<const std::uint8_t> key, std::string_view method,
                                         std::string_view body = {});

}  // namespace kest::client
