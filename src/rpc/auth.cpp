/*
 * Authenticates helper requests with a loaded key, a timestamp window and an HMAC-SHA256 signature
 * over "timestamp:version:method:body". passes runs these checks in order and stops at the first
 * failure, and authenticate_request adds one generic log line for any refusal. The clock is an
 * atomic function pointer, so tests can pin time. sign_request builds the same lower-case hex MAC
 * that the check compares against.
 */
#include "rpc/auth.hpp"

#include <atomic>
#include <optional>

#include "crypto/hex.hpp"
#include "crypto/secret_bytes.hpp"
#include "crypto/sha256.hpp"
#include "ops/recent_log.hpp"
#include "service/auth_key.hpp"

namespace kest::rpc {

namespace {

std::uint64_t system_clock_seconds() {
  return unix_seconds_from_file_time(read_system_file_time());
}

std::atomic<AuthClock> g_clock{&system_clock_seconds};

// Every check of the key, the clock, the window, the MAC and the signature, in that order.
bool passes(const HelperRequest& request) {
  // Without a loaded key every request is refused, before the clock or the signature is looked at.
  std::optional<crypto::SecretBytes> key = service::auth_key().copy();
  if (!key) return false;

  const std::uint64_t now = auth_clock_now();
  const std::uint64_t ts = request.auth.timestamp;
  // The distance is an absolute difference computed without signed arithmetic. With now 1000, a
  // timestamp of 1006 gives 6 and is refused, while 995 gives 5 and passes.
  const std::uint64_t distance = now > ts ? now - ts : ts - now;
  if (distance > AUTH_WINDOW_SECS) {
    ops::push_log("Request timestamp out of window: " + std::to_string(ts) + " vs " +
                  std::to_string(now));
    return false;
  }

  const std::string text = signed_text(request);
  crypto::Digest mac = crypto::hmac_sha256(key->bytes(), crypto::as_bytes(text));
  // A signature that is not valid hex parses to nothing and fails without any comparison.
  const std::optional<std::vector<std::uint8_t>> given = crypto::parse_hex(request.auth.signature);
  // constant_time_equal makes the comparison time independent of where the bytes differ.
  const bool equal = given && crypto::constant_time_equal(*given, mac);
  // The computed MAC is wiped before the function returns, whether or not it matched.
  crypto::secure_wipe(mac.data(), mac.size());
  return equal;
}

}  // namespace

std::uint64_t unix_seconds_from_file_time(std::uint64_t file_time) {
  if (file_time < FILE_TIME_UNIX_EPOCH) return 0;
  // Example: FILE_TIME_UNIX_EPOCH + 25,000,000 ticks gives 2 seconds, because the division
  // truncates.
  return (file_time - FILE_TIME_UNIX_EPOCH) / 10000000ull;
}

void set_auth_clock(AuthClock clock) {
  // Passing nullptr restores the system clock, so g_clock always holds a callable pointer.
  g_clock.store(clock ? clock : &system_clock_seconds);
}

std::uint64_t auth_clock_now() {
  // Each read loads the pointer anew, so a concurrent set_auth_clock takes effect on the next
  // call.
  return g_clock.load()();
}

std::string signed_text(std::uint64_t timestamp, std::uint32_t version, std::string_view method,
                        std::string_view body) {
  // Example: timestamp 42, version 1, method "helper.ping" and body "{}" give
  // "42:1:helper.ping:{}".
  std::string text = std::to_string(timestamp);
  text += ':';
  text += std::to_string(version);
  text += ':';
  text += method;
  text += ':';
  text += body;
  return text;
}

std::string signed_text(const HelperRequest& request) {
  return signed_text(request.auth.timestamp, request.version, request.method, request.body);
}

std::string sign_request(std::span<const std::uint8_t> key, const HelperRequest& request) {
  // Uses the same signed_text and MAC as passes, so a request signed here with the loaded key
  // verifies there while its timestamp is inside the window.
  crypto::Digest mac = crypto::hmac_sha256(key, crypto::as_bytes(signed_text(request)));
  std::string hex = crypto::to_hex(mac);
  crypto::secure_wipe(mac.data(), mac.size());
  return hex;
}

bool authenticate_request(const HelperRequest& request) {
  // Every refusal logs the same line. Only the timestamp check logs a detail line before it.
  if (passes(request)) return true;
  ops::push_log("Authentication failed");
  return false;
}

}  // namespace kest::rpc
