/*
 * Implements Sha256 with Windows CNG. All hash objects come from one SHA-256 provider that is
 * opened on first use. Each Sha256 owns a UniqueHash behind its Impl. Any BCrypt failure prints
 * the call's name and status and then terminates the process.
 */
#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "crypto/sha256.hpp"

namespace kest::crypto {

namespace {

// BCrypt fails here only when the system is out of memory or broken; no caller could recover.
void require(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status)) {
    std::fprintf(stderr, "SHA-256: %s failed (0x%08lX)\n", what,
                 static_cast<unsigned long>(status));
    std::terminate();
  }
}

// Owns one BCrypt algorithm provider.
class UniqueAlgorithm {
 public:
  UniqueAlgorithm() noexcept = default;
  explicit UniqueAlgorithm(BCRYPT_ALG_HANDLE h) noexcept : h_(h) {}
  ~UniqueAlgorithm() {
    if (h_ != nullptr) ::BCryptCloseAlgorithmProvider(h_, 0);
  }
  UniqueAlgorithm(UniqueAlgorithm&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueAlgorithm& operator=(UniqueAlgorithm&&) = delete;
  UniqueAlgorithm(const UniqueAlgorithm&) = delete;
  UniqueAlgorithm& operator=(const UniqueAlgorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const noexcept { return h_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

// Owns one BCrypt hash object.
class UniqueHash {
 public:
  UniqueHash() noexcept = default;
  ~UniqueHash() { reset(); }
  UniqueHash(UniqueHash&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  UniqueHash& operator=(UniqueHash&&) = delete;
  UniqueHash(const UniqueHash&) = delete;
  UniqueHash& operator=(const UniqueHash&) = delete;
  BCRYPT_HASH_HANDLE get() const noexcept { return h_; }
  // Releases any held hash before handing out the slot, so writing a new handle into it cannot
  // leak the old one.
  BCRYPT_HASH_HANDLE* out() noexcept {
    reset();
    return &h_;
  }
  void reset() noexcept {
    if (h_ != nullptr) ::BCryptDestroyHash(std::exchange(h_, nullptr));
  }

 private:
  BCRYPT_HASH_HANDLE h_ = nullptr;
};

// The SHA-256 provider, opened once; BCrypt allows hash objects from one provider on any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  // A function-local static is initialised once even under concurrent first calls. The provider
  // stays open until static destruction.
  static const UniqueAlgorithm provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    require(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
            "BCryptOpenAlgorithmProvider");
    return UniqueAlgorithm(h);
  }();
  return provider.get();
}

}  // namespace

struct Sha256::Impl {
  UniqueHash hash;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  require(::BCryptCreateHash(sha256_provider(), impl_->hash.out(), nullptr, 0, nullptr, 0, 0),
          "BCryptCreateHash");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes a 32-bit length, so larger inputs go in pieces.
  constexpr std::size_t max_piece = 0x40000000;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), max_piece);
    // BCryptHashData takes a non-const input pointer, so constness has to be cast away here. Each
    // piece is at most 1 GiB, which always fits in a ULONG.
    require(::BCryptHashData(impl_->hash.get(), const_cast<PUCHAR>(bytes.data()),
                             static_cast<ULONG>(n), 0),
            "BCryptHashData");
    bytes = bytes.subspan(n);
  }
}

Digest Sha256::finish() {
  Digest out{};
  require(::BCryptFinishHash(impl_->hash.get(), out.data(), static_cast<ULONG>(out.size()), 0),
          "BCryptFinishHash");
  // Destroying the hash right after finishing is what leaves the object spent; a later finish or
  // update would hand BCrypt a null handle.
  impl_->hash.reset();
  return out;
}

}  // namespace kest::crypto
