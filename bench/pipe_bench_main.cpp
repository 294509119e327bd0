// The pipe benchmarks under Wine: the helper's hub and a bare echo server run as two processes
// of their own (kest-bench-host) with the same pipe parameters and response size; this program
// drives both through the client library, alternating between them, and measures:
//   - the round trip of one "helper.ping" (connect, signed request, response, close);
//   - completed pings per second with 1, 8 and 64 concurrent clients;
//   - the private bytes of a fresh helper idle and with 64 connections each holding a full
//     1 MiB frame, next to a trivial program that only waits (kest-bench-idle).
// Results go to standard output as "RESULT<TAB>name<TAB>value<TAB>unit" lines; the round-trip
// samples (microseconds, one a line) to latency_helper.txt and latency_echo.txt under --out.
#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.hpp"
#include "child_process.hpp"
#include "crypto/sha256.hpp"
#include "memory_probe.hpp"
#include "pipe_clients.hpp"
#include "win/wide.hpp"

namespace {

using kest::bench::ChildProcess;

struct Options {
  std::string out = ".";
  unsigned pings = 1000;
  double seconds = 2.0;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--out") o.out = argv[i + 1];
    if (flag == "--pings") o.pings = static_cast<unsigned>(std::stoul(argv[i + 1]));
    if (flag == "--seconds") o.seconds = std::stod(argv[i + 1]);
  }
  return o;
}

void result(const std::string& name, double value, const char* unit) {
  std::printf("RESULT\t%s\t%.3f\t%s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& why) {
  std::cerr << "kest-pipe-bench: " << why << "\n";
  std::exit(1);
}

void set_env(const wchar_t* name, const std::string& value) {
  ::SetEnvironmentVariableW(name, kest::win::to_wide(value).value_or(L"").c_str());
}

// Starts a server host on `pipe_name` and waits until its pipe has a waiting instance
// (WaitNamedPipeW, which connects nothing, so the server has served no one yet).
ChildProcess start_host(const char* mode, const std::string& pipe_name,
                        const std::string& probe_tag = {}) {
  set_env(L"HELPER_PIPE_NAME", pipe_name);
  const std::wstring exe = kest::bench::program_directory() + L"kest-bench-host.exe";
  auto child = kest::bench::start_child(L"\"" + exe + L"\" " + kest::win::to_wide(mode).value() +
                                        L" " + kest::win::to_wide(probe_tag).value());
  if (!child) die("cannot start kest-bench-host");
  const std::wstring name = kest::win::to_wide(pipe_name).value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!::WaitNamedPipeW(name.c_str(), 0) && ::GetLastError() != ERROR_SEM_TIMEOUT) {
    if (!child->running() || std::chrono::steady_clock::now() > deadline) {
      die("the " + std::string(mode) + " server did not open its pipe");
    }
    ::Sleep(20);
  }
  return std::move(*child);
}

void write_samples(const std::string& path, const std::vector<double>& samples) {
  std::ofstream out(path);
  for (const double s : samples) out << s << "\n";
}

double mib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 13));
  set_env(L"HELPER_AUTH_KEY", kest::crypto::to_hex(key));

  const std::string suffix = std::to_string(::GetCurrentProcessId());
  const std::string helper_pipe = "\\\\.\\pipe\\Kest.Bench.Helper." + suffix;
  const std::string echo_pipe = "\\\\.\\pipe\\Kest.Bench.Echo." + suffix;
  const std::string memory_pipe = "\\\\.\\pipe\\Kest.Bench.Memory." + suffix;

  // Memory first, while the machine is quiet: the waiting program, then a fresh helper.
  {
    const auto waiter_probe = kest::bench::MemoryProbe::create("waiter." + suffix);
    const auto helper_probe = kest::bench::MemoryProbe::create("helper." + suffix);
    if (!waiter_probe || !helper_probe) die("cannot create the memory probes");
    const std::wstring idle_exe = kest::bench::program_directory() + L"kest-bench-idle.exe";
    auto waiter = kest::bench::start_child(L"\"" + idle_exe + L"\" " +
                                           kest::win::to_wide("waiter." + suffix).value());
    if (!waiter) die("cannot start kest-bench-idle");
    ChildProcess helper = start_host("helper", memory_pipe, "helper." + suffix);
    ::Sleep(1500);
    const auto waiter_bytes = waiter_probe->ask();
    const auto helper_idle = helper_probe->ask();
    if (!waiter_bytes || !helper_idle) die("a memory probe did not answer");
    result("memory/waiter/private", mib(*waiter_bytes), "MiB");
    result("memory/helper_idle/private", mib(*helper_idle), "MiB");
    result("memory/idle_above_waiter",
           (static_cast<double>(*helper_idle) - static_cast<double>(*waiter_bytes)) / 1048576.0,
           "MiB");

    constexpr unsigned kHeld = 64;
    auto held = kest::bench::hold_full_frames(memory_pipe, kHeld);
    ::Sleep(1000);
    const auto helper_busy = helper_probe->ask();
    if (held.size() != kHeld || !helper_busy) die("could not hold 64 full frames");
    result("memory/helper_64_frames/private", mib(*helper_busy), "MiB");
    result("memory/per_connection",
           (static_cast<double>(*helper_busy) - static_cast<double>(*helper_idle)) / kHeld / 1024.0,
           "KiB");
  }

  ChildProcess helper = start_host("helper", helper_pipe);
  ChildProcess echo = start_host("echo", echo_pipe);

  const auto helper_answer = kest::bench::ping_text(helper_pipe, key);
  const auto echo_answer = kest::bench::ping_text(echo_pipe, key);
  if (!helper_answer || helper_answer->find("\"ok\":true") == std::string::npos) {
    die("the helper did not answer the ping with success");
  }
  if (!echo_answer || echo_answer->size() != helper_answer->size()) {
    die("the echo's answer differs in size from the helper's");
  }
  result("ping/response_bytes", static_cast<double>(helper_answer->size()), "bytes");

  // Round trips, in alternating blocks so that drift in the machine's load hits both alike.
  constexpr unsigned kBlock = 50;
  for (unsigned i = 0; i < kBlock * 2; ++i) {
    kest::bench::timed_ping(helper_pipe, key);
    kest::bench::timed_ping(echo_pipe, key);
  }
  std::vector<double> helper_rtt;
  std::vector<double> echo_rtt;
  for (unsigned round = 0; helper_rtt.size() < options.pings; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool helper_turn = (side == 0) == (round % 2 == 0);
      for (unsigned i = 0; i < kBlock; ++i) {
        const auto us = kest::bench::timed_ping(helper_turn ? helper_pipe : echo_pipe, key);
        if (!us) die("a ping failed");
        (helper_turn ? helper_rtt : echo_rtt).push_back(*us);
      }
    }
  }
  write_samples(options.out + "/latency_helper.txt", helper_rtt);
  write_samples(options.out + "/latency_echo.txt", echo_rtt);
  result("rtt/helper/median", kest::bench::median(helper_rtt), "us");
  result("rtt/echo/median", kest::bench::median(echo_rtt), "us");
  result("rtt/helper/p99", kest::bench::percentile(helper_rtt, 0.99), "us");
  result("rtt/echo/p99", kest::bench::percentile(echo_rtt, 0.99), "us");

  for (const unsigned clients : {1u, 8u, 64u}) {
    std::uint64_t helper_failed = 0;
    std::uint64_t echo_failed = 0;
    const double e =
        kest::bench::ping_throughput(echo_pipe, key, clients, options.seconds, echo_failed);
    const double h =
        kest::bench::ping_throughput(helper_pipe, key, clients, options.seconds, helper_failed);
    const std::string n = std::to_string(clients);
    result("throughput/" + n + "/helper", h, "req/s");
    result("throughput/" + n + "/echo", e, "req/s");
    if (helper_failed + echo_failed != 0) {
      result("throughput/" + n + "/failed", static_cast<double>(helper_failed + echo_failed),
             "req");
    }
  }
  return 0;
}
