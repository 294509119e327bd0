#include "rpc/handle_message.hpp"

#include <utility>

#include "rpc/dispatcher.hpp"
#include "rpc/messages.hpp"

namespace kest::rpc {

asio::awaitable<std::string> handle_message(std::string text, DispatchContext ctx) {
  auto request = decode_request(text);
  if (!request) {
    // Nothing of an undecodable text is salvaged, not even an id read before the problem.
    co_return encode_response(
        HelperResponse::failure("", "INVALID_REQUEST", request.error().message));
  }
  HelperResponse response = co_await dispatch_request(std::move(*request), ctx);
  co_return encode_response(response);
}

}  // namespace kest::rpc
