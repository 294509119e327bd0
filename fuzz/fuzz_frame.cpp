// Serves one connection whose client sends arbitrary bytes in pieces of a chosen size. The
// connection ends on its own, and writes either nothing or exactly one well-formed frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "ipc/frame.hpp"
#include "ops/recent_log.hpp"
#include "rpc/operations.hpp"
#include "runtime/blocking_pool.hpp"

namespace {

// A byte stream over memory: reads hand out the input in pieces, writes append to a string.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // input_ is a view, so the fuzzer's bytes must outlive the stream; output_ is appended to but
  // not owned.
  MemoryStream(executor_type ex, std::string_view input, std::size_t piece, std::string* output)
      : ex_(std::move(ex)), input_(input), piece_(piece), output_(output) {}

  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Each read hands out at most piece_ bytes; once the input runs out it reports eof with
          // zero bytes, which is how the connection sees the client close.
          std::size_t n = std::min({piece_, input_.size(), asio::buffer_size(b)});
          asio::buffer_copy(b, asio::buffer(input_.data(), n));
          input_.remove_prefix(n);
          const std::error_code ec = n == 0 ? std::error_code(asio::error::eof) : std::error_code();
          // Completion is posted instead of being called inline, so the handler never runs inside
          // the initiating call, as asio requires.
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // Writes also accept at most piece_ bytes per call, so the server's output path meets
          // short writes as well.
          std::size_t n = std::min(piece_, asio::buffer_size(b));
          std::string chunk(n, '\0');
          asio::buffer_copy(asio::buffer(chunk), b);
          output_->append(chunk);
          asio::post(ex_, [h = std::move(handler), n]() mutable { h(std::error_code(), n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::string_view input_;
  std::size_t piece_;
  std::string* output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Piece size comes from the first byte and lies in 1 to 64; e.g. 70 gives 70 % 64 + 1 = 7.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // Static, so the pool and the operations are built once and reused by every run.
  static kest::runtime::BlockingPool pool;
  static const kest::rpc::Operations ops = [] {
    kest::rpc::Operations o;
    // The authenticate hook refuses every request.
    o.authenticate = [](const kest::rpc::HelperRequest&) { return false; };
    return o;
  }();

  asio::io_context io;
  std::string output;
  asio::co_spawn(
      io,
      kest::ipc::handle_connection(MemoryStream(io.get_executor(), input, piece, &output),
                                   kest::rpc::DispatchContext{ops, pool}),
      asio::detached);
  // Returns once the connection coroutine and every posted completion have finished.
  io.run();
  // Clears the shared log so that it does not grow from run to run.
  kest::ops::recent_log().clear();

  if (output.empty()) return 0;
  // Any nonempty output must at least hold the four-byte length prefix.
  if (output.size() < 4) std::abort();
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i)
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(output[i])) << (8 * i);
  // The little-endian prefix must equal the count of bytes after it, so exactly one frame was
  // written.
  if (length != output.size() - 4) std::abort();
  // The body must open with the 12 characters of a version-1 document.
  if (output.compare(4, 12, "{\"version\":1") != 0) std::abort();
  return 0;
}
