/*
 * Sends one request to a local named-pipe server and returns its one reply. exchange_frame rejects
 * oversized requests, opens the pipe through open_pipe (retrying while busy until one shared
 * deadline), and, when a service is named, compares the pipe server's process id with the id
 * service_process_id reads from the service manager before any byte is sent. The request goes out
 * as a 4-byte little-endian length followed by the payload. The reply is read the same way,
 * bounded by MAX_FRAME_LEN before its body is allocated, and accepted only if it is valid UTF-8.
 */
#include "client/pipe_client.hpp"

#include <windows.h>
#include <winsock2.h>

#include <array>
#include <optional>

#include "client/service_handle.hpp"
#include "common/utf.hpp"
#include "ipc/frame.hpp"
#include "win/os_error.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::client {

namespace {

using Clock = std::chrono::steady_clock;

// Builds a failed Result for any value type, so each error site names only the value type, the
// kind and the message.
template <class T>
Result<T, ClientError> fail(ClientErrorKind kind, std::string message) {
  return Result<T, ClientError>::failure(ClientError{kind, std::move(message)});
}

Result<win::UniqueHandle, ClientError> open_pipe(const std::wstring& name,
                                                 const std::string& display,
                                                 std::chrono::milliseconds busy_timeout) {
  // The deadline is fixed once, before the first attempt, so however many busy retries occur, the
  // total wait stays within busy_timeout.
  const auto deadline = Clock::now() + busy_timeout;
  for (;;) {
    // OPEN_EXISTING never creates a pipe. SECURITY_SQOS_PRESENT with SECURITY_IDENTIFICATION lets
    // the server learn who the client is but not act as the client.
    win::UniqueHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING,
                                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return pipe;
    const DWORD err = ::GetLastError();
    // A missing pipe is reported at once and never retried; only ERROR_PIPE_BUSY leads to another
    // attempt.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return fail<win::UniqueHandle>(
          ClientErrorKind::pipe_absent,
          "the pipe " + display + " does not exist (" + win::os_error_text(err) + ")");
    }
    if (err != ERROR_PIPE_BUSY) {
      return fail<win::UniqueHandle>(ClientErrorKind::io_failed,
                                     "cannot open " + display + ": " + win::os_error_text(err));
    }
    // Milliseconds left before the deadline. For example, with a 10000 ms bound and 9990 ms
    // already spent, left is 10 and WaitNamedPipeW waits at most 10 ms; once past the deadline,
    // left is 0 or less and the loop ends with pipe_busy.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return fail<win::UniqueHandle>(ClientErrorKind::pipe_busy,
                                     "the pipe " + display + " stayed busy for " +
                                         std::to_string(busy_timeout.count()) + " ms");
    }
    // Returns when an instance is free, on timeout, or at once when no instance exists for a
    // moment (the server is between instances); a short sleep keeps that case from spinning.
    if (!::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left))) ::Sleep(1);
  }
}

// Runs after the pipe is connected and before anything is written, so a mismatch means no request
// bytes reach the server. Returns nothing when the two process ids agree.
std::optional<ClientError> check_server(HANDLE pipe, const std::string& service) {
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) {
    return ClientError{
        ClientErrorKind::server_check_failed,
        "cannot identify the pipe's server: " + win::os_error_text(::GetLastError())};
  }
  auto service_pid = service_process_id(service);
  // Errors from service_process_id, all of kind server_check_failed, are passed on unchanged.
  if (!service_pid) return std::move(service_pid).error();
  if (*service_pid != server_pid) {
    return ClientError{ClientErrorKind::server_check_failed,
                       "refusing to send: the pipe's server is process " +
                           std::to_string(server_pid) + ", not the service " + service +
                           " (process " + std::to_string(*service_pid) + ")"};
  }
  return std::nullopt;
}

// WriteFile may accept fewer bytes than offered, so the loop keeps writing from the first unsent
// byte until the whole frame is out.
std::optional<ClientError> write_all(HANDLE pipe, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &n,
                     nullptr)) {
      const DWORD err = ::GetLastError();
      // These two codes mean the server end has gone away, so the failure is reported as a close
      // rather than a generic I/O error.
      if (err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE) {
        return ClientError{ClientErrorKind::closed_without_response,
                           "the server closed the pipe before the request was sent"};
      }
      return ClientError{ClientErrorKind::io_failed,
                         "writing the request failed: " + win::os_error_text(err)};
    }
    // A successful write of zero bytes would never advance `sent`, so it is treated as a failure
    // instead of looping forever.
    if (n == 0)
      return ClientError{ClientErrorKind::io_failed, "writing the request failed: write zero"};
    sent += n;
  }
  return std::nullopt;
}

// Reads exactly `size` bytes; the error says whether the server closed first.
std::optional<ClientError> read_exact(HANDLE pipe, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!::ReadFile(pipe, data + got, static_cast<DWORD>(size - got), &n, nullptr)) {
      const DWORD err = ::GetLastError();
      // Broken, disconnected and no-data errors count as the server closing. They fall through
      // with n set to 0 into the same closed_without_response path as a zero-byte read.
      if (err != ERROR_BROKEN_PIPE && err != ERROR_PIPE_NOT_CONNECTED && err != ERROR_NO_DATA) {
        return ClientError{ClientErrorKind::io_failed,
                           "reading the response failed: " + win::os_error_text(err)};
      }
      n = 0;
    }
    if (n == 0) {
      return ClientError{ClientErrorKind::closed_without_response,
                         "the server closed the pipe without a complete response"};
    }
    got += n;
  }
  return std::nullopt;
}

}  // namespace

// Opens the service manager with connect rights only and the service with query-status rights
// only. The UniqueServiceHandle owners close both handles on every return path, including the
// error returns.
Result<std::uint32_t, ClientError> service_process_id(const std::string& service_name) {
  const auto wide_name = win::to_wide(service_name);
  if (!wide_name) {
    return fail<std::uint32_t>(ClientErrorKind::server_check_failed,
                               "the service name is not valid UTF-8");
  }
  UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    return fail<std::uint32_t>(
        ClientErrorKind::server_check_failed,
        "cannot open the service manager: " + win::os_error_text(::GetLastError()));
  }
  UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), wide_name->c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    return fail<std::uint32_t>(
        ClientErrorKind::server_check_failed,
        "cannot open the service " + service_name + ": " + win::os_error_text(::GetLastError()));
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
    return fail<std::uint32_t>(
        ClientErrorKind::server_check_failed,
        "cannot query the service " + service_name + ": " + win::os_error_text(::GetLastError()));
  }
  // A stopped service reports process id 0. That is an error here, so a pipe server can never
  // match a service that is not running.
  if (status.dwProcessId == 0) {
    return fail<std::uint32_t>(ClientErrorKind::server_check_failed,
                               "the service " + service_name + " is not running");
  }
  return static_cast<std::uint32_t>(status.dwProcessId);
}

Result<std::string, ClientError> exchange_frame(const PipeOptions& options,
                                                std::string_view payload) {
  // Checked before the pipe is opened, so an oversized request never connects to the server at
  // all.
  if (payload.size() > ipc::MAX_FRAME_LEN) {
    return fail<std::string>(ClientErrorKind::request_too_large,
                             "request too large: " + std::to_string(payload.size()) + " bytes");
  }
  const auto name = win::to_wide(options.pipe_name);
  if (!name) {
    return fail<std::string>(ClientErrorKind::io_failed, "the pipe name is not valid UTF-8");
  }
  auto pipe = open_pipe(*name, options.pipe_name, options.busy_timeout);
  if (!pipe) return Result<std::string, ClientError>::failure(std::move(pipe).error());
  if (options.expected_service) {
    if (auto refused = check_server(pipe->get(), *options.expected_service)) {
      return Result<std::string, ClientError>::failure(std::move(*refused));
    }
  }

  // The cast cannot truncate because the payload is at most MAX_FRAME_LEN. The length is written
  // low byte first; for example, 300 bytes (0x12C) gives the prefix 2C 01 00 00.
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string request{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                      static_cast<char>((length >> 16) & 0xFF),
                      static_cast<char>((length >> 24) & 0xFF)};
  // Prefix and payload are joined into one buffer, so a single write_all call sends the whole
  // frame.
  request.append(payload);
  if (auto failed = write_all(pipe->get(), request)) {
    return Result<std::string, ClientError>::failure(std::move(*failed));
  }

  std::array<char, 4> prefix{};
  if (auto failed = read_exact(pipe->get(), prefix.data(), prefix.size())) {
    return Result<std::string, ClientError>::failure(std::move(*failed));
  }
  std::uint32_t response_length = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Casting through unsigned char first keeps a byte such as 0xFF from sign-extending to
    // 0xFFFFFFFF before the shift. Each byte i lands at bits 8*i, the reverse of the encoding
    // above.
    response_length |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
  }
  // The announced length is bounded before the buffer is allocated, so a bad prefix cannot cause
  // an allocation larger than one frame.
  if (response_length > ipc::MAX_FRAME_LEN) {
    return fail<std::string>(ClientErrorKind::response_too_large,
                             "response frame too large: " + std::to_string(response_length));
  }
  // A zero-length response gives an empty string; read_exact then returns at once without reading.
  std::string response(response_length, '\0');
  if (auto failed = read_exact(pipe->get(), response.data(), response.size())) {
    return Result<std::string, ClientError>::failure(std::move(*failed));
  }
  // The only content check is that the bytes are valid UTF-8; the structure of the response is
  // left to the caller.
  if (const auto bad = validate_utf8(response)) {
    return fail<std::string>(ClientErrorKind::malformed_response,
                             "malformed response: " + bad->message());
  }
  return response;
}

}  // namespace kest::client
