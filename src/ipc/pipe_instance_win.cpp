/*
 * Creates and connects the overlapped named-pipe server instances. make_pipe_security turns the
 * fixed SDDL text into a descriptor owned by PipeSecurity, and open_pipe_instance creates an
 * instance with it and gives the handle to an asio stream_handle. await_client then starts an
 * overlapped ConnectNamedPipe whose completion resumes the coroutine through the executor.
 */
#include "ipc/pipe_instance.hpp"

#include <sddl.h>

#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>

#include "win/os_error.hpp"
#include "win/wide.hpp"

namespace kest::ipc {

namespace {

Error os_error(DWORD code) {
  return Error{win::os_error_text(code), code, true};
}

}  // namespace

Result<PipeSecurity, Error> make_pipe_security() {
  PipeSecurity security;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(PIPE_SDDL, SDDL_REVISION_1,
                                                              security.out(), nullptr)) {
    const auto code = static_cast<std::int32_t>(::GetLastError());
    return Result<PipeSecurity, Error>::failure(
        Error{win::win_error_text(code), win::hresult_from_win32(code), true});
  }
  return security;
}

Result<asio::windows::stream_handle, Error> open_pipe_instance(const asio::any_io_executor& ex,
                                                               const std::string& pipe_name,
                                                               SECURITY_ATTRIBUTES& security,
                                                               bool first) {
  using Opened = Result<asio::windows::stream_handle, Error>;
  const std::optional<std::wstring> name = win::to_wide(pipe_name);
  if (!name) return Opened::failure(os_error(ERROR_INVALID_NAME));
  // With FILE_FLAG_FIRST_PIPE_INSTANCE, creation fails when an instance of this name already
  // exists, so the first instance cannot join a pipe that someone else created.
  const DWORD open_mode = PIPE_OPEN_MODE | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  win::UniqueHandle raw(::CreateNamedPipeW(name->c_str(), open_mode, PIPE_MODE,
                                           PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE,
                                           PIPE_BUFFER_SIZE, 0, &security));
  if (!raw) return Opened::failure(os_error(::GetLastError()));

  asio::windows::stream_handle pipe(ex);
  std::error_code ec;
  pipe.assign(raw.get(), ec);  // on failure the handle stays with `raw`
  if (ec) return Opened::failure(os_error(static_cast<DWORD>(ec.value())));
  // stream_handle owns the handle only after a successful assign, so raw lets go of it only here;
  // letting go earlier would leak it on the failure path, and keeping it would close it twice.
  raw.release();
  return Opened(std::move(pipe));
}

asio::awaitable<std::error_code> await_client(asio::windows::stream_handle& pipe) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
        const BOOL ok = ::ConnectNamedPipe(pipe.native_handle(), op.get());
        const DWORD err = ::GetLastError();
        if (!ok && err != ERROR_IO_PENDING) {
          // Finished at once, so no completion packet will come: complete it here.
          op.complete(std::error_code(static_cast<int>(err), asio::error::get_system_category()),
                      0);
        } else {
          // A completion packet is expected for this operation, so asio takes ownership of it
          // through release.
          op.release();
        }
      },
      token);
  // ERROR_PIPE_CONNECTED (a client connected before the wait) and ERROR_NO_DATA (a client
  // connected and has already closed) both count as a connected client.
  if (ec && ec.category() == asio::error::get_system_category() &&
      (ec.value() == ERROR_PIPE_CONNECTED || ec.value() == ERROR_NO_DATA)) {
    ec.clear();
  }
  co_return ec;
}

}  // namespace kest::ipc
