/*
 * Builds HMAC-SHA256, hex output and constant-time comparison on top of the Sha256 streaming hash.
 * Every intermediate buffer that holds key material is overwritten with secure_wipe before
 * returning.
 */
#include <cstring>

#include "crypto/sha256.hpp"

namespace kest::crypto {

Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  constexpr std::size_t block = 64;
  // The key as one block: hashed when longer than a block, then padded with zero bytes.
  std::array<std::uint8_t, block> key_block{};
  // A key exactly one block long is copied as is; only keys longer than 64 bytes are replaced by
  // their 32-byte digest. An empty key leaves the block all zeros.
  if (key.size() > block) {
    Digest hashed = sha256(key);
    std::memcpy(key_block.data(), hashed.data(), hashed.size());
    secure_wipe(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(key_block.data(), key.data(), key.size());
  }

  std::array<std::uint8_t, block> pad{};
  // Inner pad is the key block XOR 0x36. The same buffer is then reused for the outer pad, XOR
  // 0x5c.
  for (std::size_t i = 0; i < block; ++i) pad[i] = key_block[i] ^ 0x36;
  Sha256 inner;
  inner.update(pad);
  inner.update(data);
  Digest inner_digest = inner.finish();

  for (std::size_t i = 0; i < block; ++i) pad[i] = key_block[i] ^ 0x5c;
  Sha256 outer;
  outer.update(pad);
  outer.update(inner_digest);
  const Digest mac = outer.finish();

  secure_wipe(key_block.data(), key_block.size());
  secure_wipe(pad.data(), pad.size());
  secure_wipe(inner_digest.data(), inner_digest.size());
  return mac;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // Each byte gives its high nibble then its low nibble; for example, 0xA5 gives "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  // Differing lengths return at once. Only equal-length inputs get the full scan, which ORs every
  // byte difference into a volatile accumulator with no early exit.
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

void secure_wipe(void* data, std::size_t size) noexcept {
  // Writes through a volatile pointer, which the compiler must perform.
  auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace kest::crypto
