#pragma once

#include <string>
#include <variant>

#include "common/result.hpp"
#include "rpc/messages.hpp"

namespace kest::rpc::json {

// Appends a JSON value in compact form (object members in byte order of their keys); fails
// only for a value JSON cannot express (a floating-point number that is not finite).
Result<std::monostate> write_value(std::string& out, const JsonValue& value);

// Appends the response document in compact form, keys in their fixed order.
Result<std::monostate> write_response(std::string& out, const HelperResponse& response);

}  // namespace kest::rpc::json
