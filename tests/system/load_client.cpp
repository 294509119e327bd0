// kest-load-client: many concurrent clients send a mix of well-formed and malformed frames to
// the installed service and check every outcome; the service's handle count and private bytes
// are read before and after.
//
// usage: kest-load-client PIPE SERVICE KEY_FILE DIGEST CLIENTS ROUNDS
//
// Each client thread sends, per round, one frame of every kind below (in an order rotated by
// the client's number). Prints the figures; exits 0 when every check held, 1 otherwise.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.hpp"
#include "client/pipe_client.hpp"
#include "load_wire.hpp"

#include <psapi.h>  // after windows.h, which it needs

namespace {

using kest::client::ClientResponse;

enum class Kind {
  ping,
  logs,
  bad_signature,
  stale_timestamp,
  unknown_method,
  malformed_json,
  empty_frame,
  oversized,
  truncated,
  invalid_utf8,
};
constexpr Kind kKinds[] = {
    Kind::ping,           Kind::logs,           Kind::bad_signature, Kind::stale_timestamp,
    Kind::unknown_method, Kind::malformed_json, Kind::empty_frame,   Kind::oversized,
    Kind::truncated,      Kind::invalid_utf8};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::ping:
      return "ping";
    case Kind::logs:
      return "logs";
    case Kind::bad_signature:
      return "bad signature";
    case Kind::stale_timestamp:
      return "stale timestamp";
    case Kind::unknown_method:
      return "unknown method";
    case Kind::malformed_json:
      return "malformed json";
    case Kind::empty_frame:
      return "empty frame";
    case Kind::oversized:
      return "oversized frame";
    case Kind::truncated:
      return "truncated frame";
    case Kind::invalid_utf8:
      return "invalid utf-8";
  }
  return "?";
}

struct Settings {
  std::wstring pipe;
  std::string service;
  std::vector<std::uint8_t> key;
  std::string digest;
  int clients = 64;
  int rounds = 5;
};

// Collects failures from all threads; keeps the first few messages.
class Failures {
 public:
  void add(std::string message) {
    std::lock_guard lock(mutex_);
    if (++count_ <= 20) messages_.push_back(std::move(message));
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void print() const {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages_) std::printf("FAIL: %s\n", m.c_str());
    if (count_ > 20) std::printf("FAIL: ... and %d more\n", count_ - 20);
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::vector<std::string> messages_;
};

std::string signed_request(const Settings& s, const std::string& id, std::string_view method,
                           std::uint64_t timestamp) {
  return kest::client::signed_request(s.key, id, method, "", timestamp);
}

// The frame bytes of one request of kind `k`, and whether the service answers it.
std::string request_bytes(const Settings& s, Kind k, const std::string& id, bool& answered) {
  const std::uint64_t now = kest::client::current_timestamp();
  answered = true;
  switch (k) {
    case Kind::ping:
      return load_wire::frame(signed_request(s, id, "helper.ping", now));
    case Kind::logs:
      return load_wire::frame(signed_request(s, id, "helper.logs", now));
    case Kind::bad_signature: {
      std::string text = signed_request(s, id, "helper.ping", now);
      // Change the last signature digit (the signature is the last string of the document).
      const std::size_t at = text.rfind('"') - 1;
      text[at] = text[at] == '0' ? '1' : '0';
      return load_wire::frame(text);
    }
    case Kind::stale_timestamp:
      return load_wire::frame(signed_request(s, id, "helper.ping", now - 3600));
    case Kind::unknown_method:
      return load_wire::frame(signed_request(s, id, "helper.Ping", now));
    case Kind::malformed_json:
      return load_wire::frame("{\"version\":1,\"id\":\"" + id + "\",\"method\":");
    case Kind::empty_frame:
      return load_wire::frame("");
    case Kind::oversized:
      answered = false;
      return load_wire::prefix(1048577);
    case Kind::truncated:
      answered = false;
      return load_wire::prefix(100) + std::string(50, 'x');
    case Kind::invalid_utf8:
      answered = false;
      return load_wire::frame("{\"id\":\"" + id + "\xFF\"}");
  }
  return {};
}

// Checks the one response to a request of kind `k`; empty when it is right.
std::string check_response(const Settings& s, Kind k, const std::string& id,
                           const ClientResponse& r) {
  auto failure_is = [&](const char* code, const std::string& message,
                        const std::string& want_id) -> std::string {
    if (r.ok || !r.error || r.data) return "expected a failure: " + r.text;
    if (r.error->code != code) return std::string("expected ") + code + ": " + r.text;
    if (r.error->message.rfind(message, 0) != 0) return "unexpected message: " + r.text;
    if (r.id != want_id) return "wrong id: " + r.text;
    return {};
  };
  if (r.version != 1) return "version is not 1: " + r.text;
  switch (k) {
    case Kind::ping: {
      const auto* data = r.data ? std::get_if<std::string>(&r.data->value) : nullptr;
      if (!r.ok || r.error || r.id != id || data == nullptr || *data != s.digest) {
        return "bad ping answer: " + r.text;
      }
      return {};
    }
    case Kind::logs: {
      const auto* data =
          r.data ? std::get_if<kest::rpc::JsonValue::Array>(&r.data->value) : nullptr;
      if (!r.ok || r.error || r.id != id || data == nullptr || data->size() > 100) {
        return "bad logs answer: " + r.text;
      }
      return {};
    }
    case Kind::bad_signature:
    case Kind::stale_timestamp:
      return failure_is("UNAUTHORIZED", "Unauthorized helper request", id);
    case Kind::unknown_method:
      return failure_is("UNKNOWN_METHOD", "Unknown method: helper.Ping", id);
    case Kind::malformed_json:
      return failure_is("INVALID_REQUEST", "EOF while parsing a value", "");
    case Kind::empty_frame:
      return failure_is("INVALID_REQUEST", "EOF while parsing a value at line 1 column 0", "");
    default:
      return "a response where none belongs: " + r.text;
  }
}

void run_one(const Settings& s, Kind k, const std::string& id, Failures& failures) {
  bool answered = true;
  const std::string bytes = request_bytes(s, k, id, answered);
  // A truncated frame is abandoned right after it is written: that is the fault it makes.
  const load_wire::Exchange ex = load_wire::exchange(s.pipe, bytes, k != Kind::truncated);
  const std::string where = id + " (" + kind_name(k) + "): ";
  if (!ex.opened) {
    failures.add(where + "pipe not opened, error " + std::to_string(ex.open_error));
    return;
  }
  if (k == Kind::truncated) return;
  if (!ex.closed) {
    failures.add(where + "the read failed instead of ending at the server's close");
    return;
  }
  if (!answered) {
    if (!ex.received.empty()) failures.add(where + "a response where none belongs");
    return;
  }
  const auto payload = load_wire::single_frame(ex.received);
  if (!payload) {
    failures.add(where + "not exactly one response frame (" + std::to_string(ex.received.size()) +
                 " bytes)");
    return;
  }
  auto decoded = kest::client::decode_response(*payload);
  if (!decoded) {
    failures.add(where + decoded.error().message);
    return;
  }
  if (auto wrong = check_response(s, k, id, *decoded); !wrong.empty()) failures.add(where + wrong);
}

// Every client sends every kind once per round; returns how many frames were sent.
int run_load(const Settings& s, int rounds, const std::string& tag, Failures& failures) {
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < s.clients; ++c) {
    threads.emplace_back([&, c] {
      constexpr int n = static_cast<int>(std::size(kKinds));
      for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < n; ++i) {
          const Kind k = kKinds[(i + c) % n];
          run_one(s, k,
                  tag + "-c" + std::to_string(c) + "-r" + std::to_string(round) + "-" +
                      std::to_string(i),
                  failures);
          ++sent;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return sent;
}

struct Figures {
  DWORD handles = 0;
  SIZE_T private_bytes = 0;
};

// One entry of the system handle table (SystemHandleInformation, class 16).
struct SystemHandleEntry {
  ULONG process_id;
  BYTE object_type;
  BYTE flags;
  USHORT handle;
  PVOID object;
  ACCESS_MASK access;
};

// The table's header: the count, then the entries, aligned as the entries need.
struct SystemHandleTable {
  ULONG count;
  SystemHandleEntry entries[1];
};

// How many handles the system handle table lists for `pid`; nothing when it cannot be read.
std::optional<DWORD> handles_in_system_table(DWORD pid) {
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<char> buffer(1 << 20);
  LONG status = 0;
  for (int i = 0; i < 8; ++i) {
    ULONG needed = 0;
    status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != kInfoLengthMismatch) break;
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) return std::nullopt;
  ULONG count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  const char* entries = buffer.data() + offsetof(SystemHandleTable, entries);
  DWORD mine = 0;
  for (ULONG i = 0; i < count; ++i) {
    SystemHandleEntry e;
    std::memcpy(&e, entries + i * sizeof e, sizeof e);
    if (e.process_id == pid) ++mine;
  }
  return mine;
}

// The service's handle count and private bytes. GetProcessHandleCount answers 0 under Wine 8,
// which no live process has on Windows; the count then comes from the system handle table,
// which the wineserver fills. Private bytes are the commit charge (PagefileUsage, equal to
// PrivateUsage on Windows), since Wine leaves PrivateUsage at 0.
std::optional<Figures> read_figures(HANDLE process, DWORD pid) {
  Figures f;
  if (!::GetProcessHandleCount(process, &f.handles)) return std::nullopt;
  if (f.handles == 0) {
    const auto counted = handles_in_system_table(pid);
    if (!counted) return std::nullopt;
    f.handles = *counted;
  }
  PROCESS_MEMORY_COUNTERS_EX mem{};
  mem.cb = sizeof mem;
  if (!::GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem),
                              sizeof mem)) {
    return std::nullopt;
  }
  f.private_bytes = mem.PrivateUsage != 0 ? mem.PrivateUsage : mem.PagefileUsage;
  if (f.handles == 0 || f.private_bytes == 0) return std::nullopt;
  return f;
}

// The lines that this load may leave in the recent log; anything else is a fault.
bool expected_log_line(const std::string& line) {
  static const char* const exact[] = {"Auth key initialized", "Authentication failed",
                                      "IPC connection error: frame too large: 1048577",
                                      "IPC connection error: early eof"};
  for (const char* e : exact) {
    if (line == e) return true;
  }
  return line.rfind("Request timestamp out of window: ", 0) == 0 ||
         line.rfind("IPC connection error: invalid utf-8 sequence of 1 bytes from index ", 0) == 0;
}

// After the load: the service still answers, and its log holds only lines the load explains.
void check_still_serving(const Settings& s, Failures& failures) {
  kest::client::PipeOptions options;
  options.pipe_name = std::string(s.pipe.begin(), s.pipe.end());
  options.expected_service = s.service;
  auto ping = kest::client::call(options, s.key, "helper.ping");
  if (!ping || !ping->ok) {
    failures.add("ping after the load failed: " + (ping ? ping->text : ping.error().message));
  }
  auto logs = kest::client::call(options, s.key, "helper.logs");
  const auto* lines = logs && logs->ok && logs->data
                          ? std::get_if<kest::rpc::JsonValue::Array>(&logs->data->value)
                          : nullptr;
  if (lines == nullptr) {
    failures.add("logs after the load failed");
    return;
  }
  for (const auto& line : *lines) {
    const auto* text = std::get_if<std::string>(&line.value);
    if (text == nullptr || !expected_log_line(*text)) {
      failures.add("unexpected log line after the load: " + (text ? *text : std::string("?")));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: kest-load-client PIPE SERVICE KEY_FILE DIGEST CLIENTS ROUNDS\n");
    return 2;
  }
  Settings s;
  s.pipe = load_wire::wide(argv[1]);
  s.service = argv[2];
  auto key = load_wire::read_key(argv[3]);
  if (!key) {
    std::fprintf(stderr, "cannot read the key from %s\n", argv[3]);
    return 2;
  }
  s.key = std::move(*key);
  s.digest = argv[4];
  s.clients = std::max(1, std::atoi(argv[5]));
  s.rounds = std::max(1, std::atoi(argv[6]));

  auto pid = kest::client::service_process_id(s.service);
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.error().message.c_str());
    return 2;
  }
  kest::win::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, *pid));
  if (!process) {
    std::fprintf(stderr, "cannot open the service process %lu\n", static_cast<unsigned long>(*pid));
    return 2;
  }

  Failures failures;
  // One round first, so that the runtime's threads and the heap reach their working size.
  run_load(s, 1, "warm", failures);
  ::Sleep(1000);
  const auto before = read_figures(process.get(), *pid);
  const auto started = load_wire::Clock::now();
  const int sent = run_load(s, s.rounds, "load", failures);
  const auto seconds = std::chrono::duration<double>(load_wire::Clock::now() - started).count();
  // Connections end a little after their clients have read the response: give them a moment.
  std::optional<Figures> after;
  for (int i = 0; i < 20; ++i) {
    ::Sleep(500);
    after = read_figures(process.get(), *pid);
    if (before && after && after->handles <= before->handles) break;
  }
  check_still_serving(s, failures);

  std::printf("load: %d clients, %d frames in %.1f s\n", s.clients, sent, seconds);
  if (before && after) {
    std::printf("service handles: before %lu after %lu\n", before->handles, after->handles);
    std::printf("service private bytes: before %llu after %llu\n",
                static_cast<unsigned long long>(before->private_bytes),
                static_cast<unsigned long long>(after->private_bytes));
    // Flat means: no handle kept per connection, and no memory kept per request (3,000
    // requests leaking even 1 KiB each would add 3 MB).
    if (after->handles > before->handles + 8) failures.add("the handle count grew");
    if (after->private_bytes > before->private_bytes + 2 * 1024 * 1024) {
      failures.add("private bytes grew by more than 2 MiB");
    }
  } else {
    failures.add("cannot read the service's handle count or memory counters");
  }
  failures.print();
  std::printf("%s\n", failures.count() == 0 ? "load: all checks passed" : "load: FAILED");
  return failures.count() == 0 ? 0 : 1;
}
