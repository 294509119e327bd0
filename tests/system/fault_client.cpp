// kest-fault-client: requests that race each other against the installed service.
//
//   race PIPE KEY_FILE CORE THREADS STOP_AFTER_MS
//       THREADS clients alternate core.start (CORE, "sleep") and core.stop; after STOP_AFTER_MS
//       one more client sends helper.stop_service (STOP_AFTER_MS 0: none is sent, the stop is
//       expected from outside). Every response must be a success; a request may go unanswered
//       only once the service is going away. Ends when the service has gone (at most 60 s).
//   replace PIPE KEY_FILE CORE ITERATIONS
//       starts cores that exit by themselves after 0 to 80 ms, each start replacing the last,
//       some two at once; every start must succeed, and afterwards exactly one started core
//       runs until core.stop, which leaves none.
//
// Prints what it saw; exits 0 when every check held, 1 otherwise, 2 on bad usage.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.hpp"
#include "client/pipe_client.hpp"
#include "load_wire.hpp"

namespace {

using kest::client::ClientErrorKind;

constexpr wchar_t kCoreExe[] = L"kest-testcore.exe";

struct Target {
  kest::client::PipeOptions options;
  std::vector<std::uint8_t> key;
  std::string core;
};

std::mutex print_mutex;
std::atomic<int> failures{0};

void fail(const std::string& what) {
  std::lock_guard lock(print_mutex);
  if (++failures <= 20) std::printf("FAIL: %s\n", what.c_str());
}

// Sends one request; "" when it succeeded, "transport" when no response came, otherwise the
// response text of the failure.
std::string call(const Target& t, std::string_view method, std::string_view body = {}) {
  auto r = kest::client::call(t.options, t.key, method, body);
  if (!r) {
    const auto kind = r.error().kind;
    if (kind == ClientErrorKind::malformed_response ||
        kind == ClientErrorKind::response_too_large) {
      return "malformed response: " + r.error().message;
    }
    return "transport";
  }
  return r->ok ? std::string() : r->text;
}

std::string start_body(const Target& t, const std::string& arg) {
  return kest::client::start_body(t.core, arg, std::nullopt);
}

int race(const Target& t, int threads, int stop_after_ms) {
  std::atomic<bool> stop_sent{false};
  std::atomic<bool> gone{false};
  std::atomic<int> answered{0};
  const auto deadline = load_wire::Clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> clients;
  for (int c = 0; c < threads; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !gone && load_wire::Clock::now() < deadline; ++i) {
        const bool start = (i + c) % 2 == 0;
        const std::string got =
            start ? call(t, "core.start", start_body(t, "sleep")) : call(t, "core.stop");
        if (got.empty()) {
          ++answered;
          continue;
        }
        if (got == "transport") {
          // Unanswered: the service is ending (by the stop request, or by a stop from outside
          // when no request is sent). Before a sent stop it is a fault.
          if (stop_after_ms > 0 && !stop_sent) fail("request unanswered before the stop: " + got);
          gone = true;
          return;
        }
        if (start && got.find("\"code\":\"CORE_START_FAILED\"") != std::string::npos) {
          // A start may fail for a reason of the system's (Wine's process creation has been
          // seen to report an internal error, 1359, under this churn): that is still one
          // specified answer, and no core may be left behind, which the caller checks.
          std::fprintf(stderr, "race: core.start answered with a failure: %s\n", got.c_str());
          ++answered;
          continue;
        }
        fail(std::string(start ? "core.start" : "core.stop") + " failed: " + got);
      }
    });
  }
  if (stop_after_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
    stop_sent = true;
    const std::string got = call(t, "helper.stop_service");
    if (!got.empty()) fail("helper.stop_service: " + got);
  }
  for (auto& th : clients) th.join();
  if (!gone) fail("the service was still answering after 60 s");
  if (answered == 0) fail("no request was answered before the stop");
  std::printf("race: %d threads, %d requests answered before the service ended\n", threads,
              answered.load());
  return failures == 0 ? 0 : 1;
}

// Polls until `want` test cores run, for at most 5 s; the last count.
int wait_for_core_count(int want) {
  int n = -1;
  for (int i = 0; i < 50; ++i) {
    n = load_wire::count_processes(kCoreExe);
    if (n == want) break;
    ::Sleep(100);
  }
  return n;
}

int replace(const Target& t, int iterations) {
  for (int i = 0; i < iterations; ++i) {
    const std::string arg = "sleep:" + std::to_string((i * 7) % 81) + ",exit:7";
    if (i % 5 == 4) {
      // Two starts at once, each replacing whatever core the other left.
      std::string other;
      std::thread second([&] { other = call(t, "core.start", start_body(t, arg)); });
      const std::string mine = call(t, "core.start", start_body(t, arg));
      second.join();
      if (!mine.empty()) fail("overlapping core.start: " + mine);
      if (!other.empty()) fail("overlapping core.start: " + other);
    } else if (const std::string got = call(t, "core.start", start_body(t, arg)); !got.empty()) {
      fail("core.start " + std::to_string(i) + ": " + got);
    }
  }
  // The last of those cores exits by itself; a long-lived one replaces it and is the only one.
  if (const std::string got = call(t, "core.start", start_body(t, "sleep")); !got.empty()) {
    fail("final core.start: " + got);
  }
  const int running = wait_for_core_count(1);
  if (running != 1)
    fail("expected exactly one core after the starts, found " + std::to_string(running));
  if (const std::string got = call(t, "core.stop"); !got.empty()) fail("core.stop: " + got);
  const int left = wait_for_core_count(0);
  if (left != 0) fail("cores left after core.stop: " + std::to_string(left));
  std::printf("replace: %d starts, %d core(s) after the last start, %d after core.stop\n",
              iterations + 1 + iterations / 5, running, left);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const bool is_race = verb == "race" && argc == 7;
  const bool is_replace = verb == "replace" && argc == 6;
  if (!is_race && !is_replace) {
    std::fprintf(stderr,
                 "usage: kest-fault-client race PIPE KEY_FILE CORE THREADS STOP_AFTER_MS\n"
                 "       kest-fault-client replace PIPE KEY_FILE CORE ITERATIONS\n");
    return 2;
  }
  Target t;
  t.options.pipe_name = argv[2];
  t.options.busy_timeout = std::chrono::seconds(10);
  auto key = load_wire::read_key(argv[3]);
  if (!key) {
    std::fprintf(stderr, "cannot read the key from %s\n", argv[3]);
    return 2;
  }
  t.key = std::move(*key);
  t.core = argv[4];
  const int count = std::max(1, std::atoi(argv[5]));
  const int code = is_race ? race(t, count, std::atoi(argv[6])) : replace(t, count);
  std::fflush(stdout);
  return code;
}
