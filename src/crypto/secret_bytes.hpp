#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "crypto/sha256.hpp"

namespace kest::crypto {

// Owns secret bytes (a key or a MAC) and overwrites them when it lets them go.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // Takes the bytes over; the caller's vector is left empty.
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // A second owner of the same bytes.
  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  void wipe() noexcept {
    secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace kest::crypto
