#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace kest::runtime {

// How a blocking job ended.
template <class T>
struct JobOutcome {
  enum class Kind { completed, failed, cancelled, no_thread };
  Kind kind = Kind::cancelled;
  std::optional<T> value;  // set when completed
  std::string error;       // the exception's text when failed (may be empty)
};

namespace detail {

template <class F, class Handler>
class AwaitedJob final : public BlockingJob {
 public:
  using T = std::invoke_result_t<F&>;
  using Outcome = JobOutcome<T>;

  AwaitedJob(F fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_),
                               asio::execution::outstanding_work.tracked)) {}

  void run() noexcept override {
    Outcome outcome;
    try {
      outcome.value.emplace(fn_());
      outcome.kind = Outcome::Kind::completed;
    } catch (const std::exception& e) {
      outcome.kind = Outcome::Kind::failed;
      outcome.error = e.what();
    } catch (...) {
      outcome.kind = Outcome::Kind::failed;
    }
    complete(std::move(outcome));
  }

  void cancel(CancelReason reason) noexcept override {
    Outcome outcome;
    outcome.kind =
        reason == CancelReason::no_thread ? Outcome::Kind::no_thread : Outcome::Kind::cancelled;
    complete(std::move(outcome));
  }

 private:
  void complete(Outcome outcome) noexcept {
    try {
      asio::post(executor_, [h = std::move(handler_), o = std::move(outcome)]() mutable {
        std::move(h)(std::move(o));
      });
    } catch (...) {
      // Posting only fails when memory runs out; the awaiting task then stays suspended
      // until the runtime is destroyed, which releases it.
    }
  }

  F fn_;
  Handler handler_;
  asio::any_io_executor executor_;
};

template <class F>
struct RunBlockingInitiation {
  BlockingPool* pool;

  template <class Handler>
  void operator()(Handler handler, F fn) const {
    pool->submit(std::make_unique<AwaitedJob<F, Handler>>(std::move(fn), std::move(handler)));
  }
};

}  // namespace detail

// Runs `fn` on the blocking pool and suspends the calling coroutine (holding no runtime thread)
// until it has ended; the result says whether it completed, threw, or never ran.
// Not a coroutine itself: the job travels as an argument of the initiation, never as a
// temporary inside a co_await expression.
template <class F>
asio::awaitable<JobOutcome<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F fn) {
  using Outcome = JobOutcome<std::invoke_result_t<F&>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      detail::RunBlockingInitiation<F>{&pool}, asio::use_awaitable, std::move(fn));
}

}  // namespace kest::runtime
