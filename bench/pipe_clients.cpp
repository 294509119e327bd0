/*
 * Drives benchmark traffic at a named pipe through the client library. timed_ping and ping_text
 * each wrap one exchange, which builds PipeOptions with a 30-second busy timeout and sends a
 * "helper.ping" request signed with the current timestamp. ping_throughput runs such exchanges
 * back to back from worker threads that are released together. hold_full_frames bypasses the
 * library and writes raw frame bytes on connections it keeps open.
 */
#include "pipe_clients.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/helper_client.hpp"
#include "client/pipe_client.hpp"
#include "common/limits.hpp"
#include "win/wide.hpp"

namespace kest::bench {

namespace {

using Clock = std::chrono::steady_clock;

client::PipeOptions options_for(const std::string& pipe_name) {
  client::PipeOptions options;
  options.pipe_name = pipe_name;
  options.busy_timeout = std::chrono::seconds(30);
  return options;
}

std::optional<std::string> exchange_ping(const client::PipeOptions& options,
                                         std::span<const std::uint8_t> key) {
  // The id is always "ping" and the body is empty; the timestamp is read on each call, so every
  // request carries its own time.
  const std::string request =
      client::signed_request(key, "ping", "helper.ping", "", client::current_timestamp());
  auto response = client::exchange_frame(options, request);
  if (!response) return std::nullopt;
  return std::move(response).value();
}

}  // namespace

std::optional<double> timed_ping(const std::string& pipe_name, std::span<const std::uint8_t> key) {
  const client::PipeOptions options = options_for(pipe_name);
  const auto start = Clock::now();
  // The timing covers the whole exchange inside exchange_frame; a failed exchange yields no sample
  // instead of a time.
  if (!exchange_ping(options, key)) return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::optional<std::string> ping_text(const std::string& pipe_name,
                                     std::span<const std::uint8_t> key) {
  return exchange_ping(options_for(pipe_name), key);
}

double ping_throughput(const std::string& pipe_name, std::span<const std::uint8_t> key,
                       unsigned clients, double seconds, std::uint64_t& failures) {
  const client::PipeOptions options = options_for(pipe_name);
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  // Workers spin on go so that all of them start at the same instant and measure their deadline
  // from one shared start.
  std::atomic<bool> go{false};
  const auto length =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (unsigned n = 0; n < clients; ++n) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // start is written before go is set, and the atomic store and load of go order that write
      // before this read.
      const auto deadline = start + length;
      while (Clock::now() < deadline) {
        if (exchange_ping(options, key)) {
          done.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    });
  }
  start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  // Elapsed runs to the last join, so an exchange that began before the deadline and ended after
  // it counts in both done and time; e.g. 1000 done over 2.01 s gives about 497.5 req/s.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  failures = failed.load();
  return static_cast<double>(done.load()) / elapsed;
}

std::vector<win::UniqueHandle> hold_full_frames(const std::string& pipe_name, unsigned count) {
  const std::wstring name = win::to_wide(pipe_name).value_or(L"");
  // Four prefix bytes plus all but the last body byte, so the server keeps waiting for one more
  // byte and holds the partial frame.
  std::string frame(4 + MAX_FRAME_LEN - 1, 'x');
  const auto length = static_cast<std::uint32_t>(MAX_FRAME_LEN);
  // Little-endian length prefix: byte i carries bits 8i to 8i+7 of MAX_FRAME_LEN.
  for (int i = 0; i < 4; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);

  std::mutex mutex;
  std::vector<win::UniqueHandle> held;
  std::vector<std::thread> threads;
  for (unsigned n = 0; n < count; ++n) {
    threads.emplace_back([&] {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      win::UniqueHandle pipe;
      // Retries opening for up to 30 seconds; when every instance is busy, WaitNamedPipeW waits up
      // to a second for one to free before the next try.
      while (!pipe && Clock::now() < deadline) {
        pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        if (!pipe && !::WaitNamedPipeW(name.c_str(), 1000)) ::Sleep(1);
      }
      if (!pipe) return;
      std::size_t sent = 0;
      while (sent < frame.size()) {
        DWORD n = 0;
        if (!::WriteFile(pipe.get(), frame.data() + sent, static_cast<DWORD>(frame.size() - sent),
                         &n, nullptr) ||
            n == 0) {
          // A failed or zero-byte write drops this connection; the handle closes when pipe leaves
          // scope, and the result holds one fewer pipe.
          return;
        }
        sent += n;
      }
      // Threads push concurrently, so the mutex guards held.
      const std::lock_guard lock(mutex);
      held.push_back(std::move(pipe));
    });
  }
  for (auto& t : threads) t.join();
  return held;
}

}  // namespace kest::bench
