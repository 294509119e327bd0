/*
 * Tests request signing and checking. Before each test the fixture pins the auth clock to a
 * settable atomic, stores a fixed key in the shared key holder and clears the recent log;
 * afterwards it unpins the clock and drops the key. Requests are signed with the same sign_request
 * the checker relies on. Each case then changes one field, the key or the clock, and expects
 * authenticate_request to pass or fail. Most cases also assert exactly which lines the check wrote
 * to the recent log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "ops/recent_log.hpp"
#include "rpc/auth.hpp"
#include "service/auth_key.hpp"

namespace {

using kest::rpc::authenticate_request;
using kest::rpc::HelperRequest;
using kest::rpc::sign_request;

// Fixed reading that the pinned clock returns unless a test moves g_now; the window cases are
// measured from it.
constexpr std::uint64_t kNow = 1700000000;
// Atomic, so a clock reader on another thread sees the value a test sets.
std::atomic<std::uint64_t> g_now{kNow};
// Handed to set_auth_clock as a plain function pointer, so it holds no state of its own and reads
// the global instead.
std::uint64_t pinned_clock() {
  return g_now.load();
}

const std::vector<std::uint8_t> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

class Auth : public ::testing::Test {
 protected:
  // Every piece of shared state (clock, key, log) is reset here, so one test's leftovers cannot
  // reach the next.
  void SetUp() override {
    g_now = kNow;
    kest::rpc::set_auth_clock(&pinned_clock);
    kest::service::auth_key().store(kest::crypto::SecretBytes(std::span(kKey)));
    kest::ops::recent_log().clear();
  }
  // Restores the real clock and drops the stored key, so later suites in the same binary do not
  // see the pinned clock or the test key.
  void TearDown() override {
    kest::rpc::set_auth_clock(nullptr);
    kest::service::auth_key().reset_for_tests();
  }

  // Signs after every other field is set, so the signature covers the final values. A caller that
  // changes a signed field afterwards gets a request whose signature no longer matches.
  static HelperRequest signed_request(std::uint64_t timestamp = kNow,
                                      const std::vector<std::uint8_t>& key = kKey) {
    HelperRequest r;
    r.version = 1;
    r.id = "req-1";
    r.method = "core.start";
    r.body = R"({"path":"C:\\core.exe","arg":"x"})";
    r.auth.timestamp = timestamp;
    r.auth.signature = sign_request(key, r);
    return r;
  }
};

// The only line expected when the signature, not the time, is what fails.
const std::vector<std::string> kFailedOnly = {"Authentication failed"};

// The signed text is timestamp, version, method and body joined by colons with no escaping. The
// body goes last, so a colon inside it (as in b:c) cannot shift the other fields.
TEST_F(Auth, SignedTextJoinsTheFieldsWithColons) {
  HelperRequest r;
  r.version = 1;
  r.method = "helper.ping";
  r.auth.timestamp = 42;
  EXPECT_EQ(kest::rpc::signed_text(r), "42:1:helper.ping:") << "an empty body ends with the colon";
  r.body = "{\"a\":\"b:c\"}";
  r.auth.timestamp = 1700000000123;
  EXPECT_EQ(kest::rpc::signed_text(r), "1700000000123:1:helper.ping:{\"a\":\"b:c\"}");
  // The signature is the lower-case hex HMAC of exactly that text.
  EXPECT_EQ(sign_request(kKey, r),
            kest::crypto::to_hex(kest::crypto::hmac_sha256(
                kKey, kest::crypto::as_bytes("1700000000123:1:helper.ping:{\"a\":\"b:c\"}"))));
}

TEST_F(Auth, WindowEdges) {
  struct Case {
    std::uint64_t timestamp;
    bool pass;
  };
  // The window is inclusive, five seconds either side of kNow: kNow-5 and kNow+5 pass, while
  // kNow-6 and kNow+6 fail. The values 0 and UINT64_MAX check the far ends of the range.
  const Case cases[] = {
      {kNow, true},      {kNow - 5, true}, {kNow + 5, true},    {kNow - 6, false},
      {kNow + 6, false}, {0, false},       {UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    // Cleared per case because a failing case writes two lines and the comparison below is exact.
    kest::ops::recent_log().clear();
    const HelperRequest r = signed_request(c.timestamp);
    EXPECT_EQ(authenticate_request(r), c.pass) << c.timestamp;
    if (c.pass) {
      EXPECT_TRUE(kest::ops::recent_logs().empty()) << c.timestamp;
    } else {
      // A time failure logs the reason with both values, then the same generic line that a
      // signature failure logs.
      const std::vector<std::string> expected = {
          "Request timestamp out of window: " + std::to_string(c.timestamp) + " vs " +
              std::to_string(kNow),
          "Authentication failed"};
      EXPECT_EQ(kest::ops::recent_logs(), expected);
    }
  }
}

TEST_F(Auth, ClockBefore1970ReadsAsZero) {
  using kest::rpc::unix_seconds_from_file_time;
  // The cases imply ten million ticks per second with the fraction dropped. For example, 19999999
  // ticks past the epoch reads as 1, and any time at or before the epoch reads as 0.
  EXPECT_EQ(unix_seconds_from_file_time(0), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(kest::rpc::FILE_TIME_UNIX_EPOCH - 1), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(kest::rpc::FILE_TIME_UNIX_EPOCH), 0u);
  EXPECT_EQ(unix_seconds_from_file_time(kest::rpc::FILE_TIME_UNIX_EPOCH + 19999999), 1u);
  EXPECT_EQ(unix_seconds_from_file_time(kest::rpc::FILE_TIME_UNIX_EPOCH + 17000000000000000ull),
            1700000000u);

  // With the clock at 0 the window is measured from 0: timestamp 3 is three seconds away and
  // passes, while kNow is far outside.
  g_now = 0;
  EXPECT_TRUE(authenticate_request(signed_request(3)));
  EXPECT_FALSE(authenticate_request(signed_request(kNow)));
}

TEST_F(Auth, SignatureFormAndTampering) {
  const HelperRequest good = signed_request();
  const std::string sig = good.auth.signature;
  std::string upper = sig;
  // toupper takes the char as unsigned char to keep bytes above 127 defined. The upper-case copy
  // must still pass, because hex digits are read in either case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::function<void(HelperRequest&)> change;
    bool pass;
  };
  // Each case mutates a fresh copy of one good request. The id is not in the signed text, so
  // changing it still passes. Any change to version, method, body or timestamp breaks the
  // signature, even a one-second move that stays inside the window. The signature must be exactly
  // 64 hex digits, in either case.
  const Case cases[] = {
      {"unchanged", [](HelperRequest&) {}, true},
      {"upper-case signature", [&](HelperRequest& r) { r.auth.signature = upper; }, true},
      {"changed id", [](HelperRequest& r) { r.id = "another id"; }, true},
      {"62 hex digits", [&](HelperRequest& r) { r.auth.signature = sig.substr(0, 62); }, false},
      {"63 characters", [&](HelperRequest& r) { r.auth.signature = sig.substr(0, 63); }, false},
      {"64 with a non-hex", [&](HelperRequest& r) { r.auth.signature[10] = 'g'; }, false},
      {"66 hex digits", [&](HelperRequest& r) { r.auth.signature = sig + "00"; }, false},
      {"empty signature", [](HelperRequest& r) { r.auth.signature.clear(); }, false},
      {"one digit flipped",
       [&](HelperRequest& r) { r.auth.signature[63] = sig[63] == '0' ? '1' : '0'; }, false},
      {"method changed", [](HelperRequest& r) { r.method = "core.Start"; }, false},
      {"body changed", [](HelperRequest& r) { r.body[3] = 'P'; }, false},
      {"timestamp moved within the window", [](HelperRequest& r) { r.auth.timestamp += 1; }, false},
      {"version changed", [](HelperRequest& r) { r.version = 2; }, false},
  };
  for (const auto& c : cases) {
    kest::ops::recent_log().clear();
    // Copied so that cases cannot affect one another.
    HelperRequest r = good;
    c.change(r);
    EXPECT_EQ(authenticate_request(r), c.pass) << c.name;
    if (c.pass) {
      EXPECT_TRUE(kest::ops::recent_logs().empty()) << c.name;
    } else {
      EXPECT_EQ(kest::ops::recent_logs(), kFailedOnly) << c.name;
    }
  }
}

TEST_F(Auth, EmptyBodyAndLongKey) {
  HelperRequest r;
  r.version = 1;
  r.id = "x";
  r.method = "helper.ping";
  r.auth.timestamp = kNow;
  // Built by hand with no body at all, so the signed text ends in the trailing colon.
  r.auth.signature = kest::crypto::to_hex(kest::crypto::hmac_sha256(
      kKey, kest::crypto::as_bytes(std::to_string(kNow) + ":1:helper.ping:")));
  EXPECT_TRUE(authenticate_request(r));

  // A key longer than the 64-byte block is hashed first, on the signing and checking side alike.
  std::vector<std::uint8_t> long_key(100);
  for (std::size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<std::uint8_t>(i * 7);
  // After the stored key is replaced, only requests signed with the 100-byte key verify, and the
  // fixture key now fails.
  kest::service::auth_key().store(kest::crypto::SecretBytes(std::span(long_key)));
  EXPECT_TRUE(authenticate_request(signed_request(kNow, long_key)));
  EXPECT_FALSE(authenticate_request(signed_request(kNow, kKey)));
}

// With no key stored, the check fails before looking at the time. Even timestamp 0 therefore logs
// only the generic line, never a window line.
TEST_F(Auth, AbsentKeyFailsBeforeTheWindowCheck) {
  kest::service::auth_key().reset_for_tests();
  EXPECT_FALSE(authenticate_request(signed_request(kNow)));
  EXPECT_FALSE(authenticate_request(signed_request(0)));
  EXPECT_EQ(kest::ops::recent_logs(),
            (std::vector<std::string>{"Authentication failed", "Authentication failed"}))
      << "no window line without a key";
}

TEST_F(Auth, SystemClockIsTodayWhenNotPinned) {
  kest::rpc::set_auth_clock(nullptr);
  // Read after unpinning, so this is the system clock. Signing with this reading must pass, as
  // long as the test runs in under five seconds.
  const std::uint64_t now = kest::rpc::auth_clock_now();
  EXPECT_GT(now, 1700000000u);  // after November 2023
  EXPECT_LT(now, 4102444800u);  // before 2100
  EXPECT_TRUE(authenticate_request(signed_request(now)));
}

}  // namespace
