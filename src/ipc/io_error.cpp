/*
 * Classifies and describes stream I/O errors for the frame code. is_end_of_stream treats asio eof,
 * and on Windows three system pipe codes, as the peer having gone. io_error_text renders a code as
 * text, through the Windows helper or through strerror_r with the number appended.
 */
#include "ipc/io_error.hpp"

#include <asio/error.hpp>

#ifdef _WIN32
#include "win/os_error.hpp"
#else
#include <cstring>
#endif

namespace kest::ipc {

namespace {

#ifdef _WIN32
constexpr int kErrorBrokenPipe = 109;
constexpr int kErrorNoData = 232;
constexpr int kErrorPipeNotConnected = 233;
#else
// strerror_r comes in two forms; these overloads accept whichever the C library declares.
[[maybe_unused]] const char* strerror_result(int rc, const char* buffer) {
  return rc == 0 ? buffer : "";
}
[[maybe_unused]] const char* strerror_result(const char* text, const char*) {
  return text;
}

std::string errno_message(int code) {
  char buffer[256] = {};
  // Overload resolution picks the strerror_result form that matches what strerror_r returns; a
  // nonzero int result gives an empty message.
  return strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer);
}
#endif

}  // namespace

bool is_end_of_stream(const std::error_code& ec) noexcept {
  if (ec == asio::error::eof) return true;
#ifdef _WIN32
  if (ec.category() == asio::error::get_system_category()) {
    const int code = ec.value();
    return code == kErrorBrokenPipe || code == kErrorNoData || code == kErrorPipeNotConnected;
  }
#endif
  return false;
}

std::string io_error_text(const std::error_code& ec) {
#ifdef _WIN32
  return win::os_error_text(static_cast<std::uint32_t>(ec.value()));
#else
  return errno_message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
#endif
}

}  // namespace kest::ipc
