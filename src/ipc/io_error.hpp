#pragma once

#include <string>
#include <system_error>

namespace kest::ipc {

// True when the error means the peer has gone: end of stream, or on Windows a pipe whose client
// has closed its end (ERROR_BROKEN_PIPE, ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED).
bool is_end_of_stream(const std::error_code& ec) noexcept;

// "{system message} (os error {code})" for an I/O error reported by the stream.
std::string io_error_text(const std::error_code& ec);

}  // namespace kest::ipc
