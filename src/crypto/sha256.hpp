#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kest::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256 (the platform's own implementation: BCrypt on Windows, libcrypto elsewhere).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Feeds more bytes.
  void update(std::span<const std::uint8_t> bytes);
  // Returns the digest of everything fed; the object is then spent.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of one buffer.
Digest sha256(std::span<const std::uint8_t> bytes);

// HMAC-SHA256 (RFC 2104) of `data` under `key`, any key length including zero.
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Lower-case hexadecimal, two characters per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Views text as bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True when both byte sequences are equal; for equal lengths every byte pair is examined, so the
// time taken does not depend on where the first difference lies.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Overwrites memory in a way the compiler may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace kest::crypto
