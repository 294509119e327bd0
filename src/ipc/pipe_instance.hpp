#pragma once

#include <windows.h>
#include <winsock2.h>

#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/result.hpp"
#include "win/unique_handle.hpp"

namespace kest::ipc {

// The pipe's fixed security descriptor: read and write for SY, BA, AU and IU, protected DACL.
inline constexpr wchar_t PIPE_SDDL[] =
    L"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)(A;;GRGW;;;AU)(A;;GRGW;;;IU)";

inline constexpr DWORD PIPE_OPEN_MODE = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
inline constexpr DWORD PIPE_MODE =
    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
inline constexpr DWORD PIPE_BUFFER_SIZE = 65536;

using PipeSecurity = win::UniqueLocal<PSECURITY_DESCRIPTOR>;

// Builds PIPE_SDDL into a descriptor; on failure the error carries the HRESULT form
// "{message} (0xHHHHHHHH)" of the last Win32 error.
Result<PipeSecurity, Error> make_pipe_security();

// Creates one overlapped server instance of `pipe_name` with the server's parameters
// (FILE_FLAG_FIRST_PIPE_INSTANCE when `first`) and registers it with the executor's completion
// port; the error is "{message} (os error {code})".
Result<asio::windows::stream_handle, Error> open_pipe_instance(const asio::any_io_executor& ex,
                                                               const std::string& pipe_name,
                                                               SECURITY_ATTRIBUTES& security,
                                                               bool first);

// Waits without blocking a thread until a client has opened the instance; no error when one
// has (also when it opened, or opened and closed, before the wait began).
asio::awaitable<std::error_code> await_client(asio::windows::stream_handle& pipe);

}  // namespace kest::ipc
