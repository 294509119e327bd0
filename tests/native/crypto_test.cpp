/*
 * Checks the SHA-256 and HMAC-SHA256 code against standard test vectors, both hashing one buffer
 * at once and feeding it in in uneven pieces. It also tests the helpers around them: lower-case
 * hex output, wiping, and a byte comparison that also checks length. Messages are built as byte
 * vectors by repeat and text, so the same cases can feed every test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"

namespace {

using kest::crypto::as_bytes;
using kest::crypto::to_hex;

// n copies of one byte, used for long messages and keys.
std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) {
  return std::vector<std::uint8_t>(n, byte);
}

// Copies the bytes of s into a vector with no terminator, so text("abc") is three bytes.
std::vector<std::uint8_t> text(std::string_view s) {
  auto b = as_bytes(s);
  return {b.begin(), b.end()};
}

struct HashCase {
  const char* name;
  std::vector<std::uint8_t> message;
  const char* digest;
};

// FIPS 180-4 example messages.
std::vector<HashCase> fips_cases() {
  return {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", repeat('a', 1000000),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha256, FipsVectorsInOneBuffer) {
  for (const auto& c : fips_cases()) {
    EXPECT_EQ(to_hex(kest::crypto::sha256(c.message)), c.digest) << c.name;
  }
}

TEST(Sha256, StreamingInUnevenPiecesGivesTheSameDigest) {
  // Piece sizes that straddle the 64-byte block in different ways, including empty pieces.
  const std::size_t pieces[] = {0, 1, 63, 0, 2, 64, 65, 7, 127, 128, 1000, 3};
  for (const auto& c : fips_cases()) {
    kest::crypto::Sha256 h;
    std::size_t at = 0;
    // i walks the piece sizes in a cycle, and n is capped at what is left, so the loop ends
    // exactly at the message end. For abc the pieces are 0, then 1, then 2 (63 capped to the 2
    // bytes left). An empty message never enters the loop, so finish runs on an untouched hasher.
    for (std::size_t i = 0; at < c.message.size(); ++i) {
      const std::size_t n = std::min(pieces[i % std::size(pieces)], c.message.size() - at);
      h.update(std::span(c.message).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(to_hex(h.finish()), c.digest) << c.name;
  }
}

TEST(HmacSha256, Rfc4231TestCases) {
  std::vector<std::uint8_t> key4;
  // Key bytes 1 through 25; a uint8_t loop variable is enough because the bound stays well below
  // 255.
  for (std::uint8_t b = 1; b <= 25; ++b) key4.push_back(b);
  struct Case {
    int number;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string mac;  // case 5 gives only the leftmost 128 bits
  };
  const Case cases[] = {
      {1, repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, key4, repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = to_hex(kest::crypto::hmac_sha256(c.key, c.data));
    // Comparing only a prefix of the expected length lets case 5 check its 32 hex digits while the
    // other cases compare all 64.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << "RFC 4231 case " << c.number;
  }
}

TEST(HmacSha256, KeyEdgesFollowRfc2104) {
  const auto data = text("message");
  // A key of exactly one block is used as it stands; one byte more is hashed first, so a
  // 65-byte key and its own digest give the same MAC.
  const auto long_key = repeat(0x5a, 65);
  const auto hashed = kest::crypto::sha256(long_key);
  EXPECT_EQ(kest::crypto::hmac_sha256(long_key, data), kest::crypto::hmac_sha256(hashed, data));
  EXPECT_NE(kest::crypto::hmac_sha256(repeat(0x5a, 64), data),
            kest::crypto::hmac_sha256(long_key, data));
  // The empty key is padded with zero bytes, like a key made of zero bytes.
  EXPECT_EQ(kest::crypto::hmac_sha256({}, data), kest::crypto::hmac_sha256(repeat(0, 64), data));
  // Both key and message empty, pinned to a fixed digest.
  EXPECT_EQ(to_hex(kest::crypto::hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoHelpers, HexWipeAndComparison) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex({}), "");

  std::uint8_t secret[] = {1, 2, 3, 4, 5};
  // Every byte must read zero afterwards.
  kest::crypto::secure_wipe(secret, sizeof secret);
  for (auto b : secret) EXPECT_EQ(b, 0);

  const std::vector<std::uint8_t> a{1, 2, 3}, same{1, 2, 3}, last{1, 2, 4}, first{0, 2, 3};
  const std::vector<std::uint8_t> shorter{1, 2};
  // Inputs that differ in the first or the last byte both compare unequal, and different lengths
  // fail rather than comparing a prefix. Two empty inputs are equal.
  EXPECT_TRUE(kest::crypto::constant_time_equal(a, same));
  EXPECT_FALSE(kest::crypto::constant_time_equal(a, last));
  EXPECT_FALSE(kest::crypto::constant_time_equal(a, first));
  EXPECT_FALSE(kest::crypto::constant_time_equal(a, shorter));
  EXPECT_TRUE(kest::crypto::constant_time_equal({}, {}));
}

}  // namespace
