#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.hpp"
#include "service/config.hpp"

namespace kest::service {

// The process-wide shared key: key bytes of any length, or no key (absent).
class AuthKey {
 public:
  // Stores the key and then runs `while_locked` before the lock is released.
  void store(crypto::SecretBytes key, const std::function<void()>& while_locked = {});
  // A copy of the key bytes (wiped when the copy is dropped), or nothing when absent.
  std::optional<crypto::SecretBytes> copy() const;
  // True when a key is present.
  bool present() const;
  // Makes the key absent again (tests only; the service never drops its key).
  void reset_for_tests();

 private:
  mutable std::mutex mutex_;
  std::optional<crypto::SecretBytes> key_;
};

// The one AuthKey of the process, created absent on first use.
AuthKey& auth_key();

// The outcome of one key load: whether a key is now stored, and the one line pushed to the log.
struct KeyLoad {
  bool loaded = false;
  std::string line;
};

// Decodes hexadecimal key text into auth_key() and pushes exactly one line: "Auth key
// initialized", "HELPER_AUTH_KEY is empty, helper requests will fail auth" or
// "HELPER_AUTH_KEY is invalid hex: {reason}". Used for the environment and for key files.
KeyLoad load_auth_key_from_hex(std::string_view hex);

// Loads HELPER_AUTH_KEY from `env` into auth_key() (one log line), and removes the variable
// from `env` whenever it was set.
void load_auth_key(Environment& env);

// load_auth_key over the process environment.
void load_auth_key();

}  // namespace kest::service
