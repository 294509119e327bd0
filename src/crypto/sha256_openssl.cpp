/*
 * Computes SHA-256 with an OpenSSL EVP digest context kept in Impl. The constructor creates and
 * initialises the context, update feeds bytes into it, and finish writes the digest into a Digest.
 * Any libcrypto failure ends the process.
 */
#include <openssl/evp.h>

#include <cstdio>
#include <exception>

#include "crypto/sha256.hpp"

namespace kest::crypto {

namespace {

// libcrypto fails here only when it is out of memory or broken; no caller could recover.
void require(int ok, const char* what) {
  if (ok != 1) {
    std::fprintf(stderr, "SHA-256: %s failed\n", what);
    std::terminate();
  }
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  require(impl_->ctx != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  require(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span is skipped, so its data(), which may be null, never reaches EVP_DigestUpdate.
  if (bytes.empty()) return;
  require(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(impl_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  return out;
}

}  // namespace kest::crypto
