/*
 * Holds the process-wide shared key behind a mutex and loads it from hexadecimal text, pushing one
 * log line per attempt. Reads hand out clones, so no caller keeps a reference into the stored key.
 */
#include "service/auth_key.hpp"

#include "crypto/hex.hpp"
#include "ops/recent_log.hpp"

namespace kest::service {

void AuthKey::store(crypto::SecretBytes key, const std::function<void()>& while_locked) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
  // This runs after the new key is in place, so whatever it does is ordered after the store for
  // other holders of the lock.
  if (while_locked) while_locked();
}

std::optional<crypto::SecretBytes> AuthKey::copy() const {
  std::lock_guard lock(mutex_);
  if (!key_) return std::nullopt;
  // A clone, independent of any later store.
  return key_->clone();
}

bool AuthKey::present() const {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

void AuthKey::reset_for_tests() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

AuthKey& auth_key() {
  static AuthKey key;
  return key;
}

KeyLoad load_auth_key_from_hex(std::string_view hex) {
  // An empty key would make every MAC one that anybody can compute: refuse it.
  if (hex.empty()) {
    KeyLoad out{false, "HELPER_AUTH_KEY is empty, helper requests will fail auth"};
    ops::push_log(out.line);
    return out;
  }
  auto decoded = crypto::decode_hex(hex);
  if (!decoded) {
    KeyLoad out{false, "HELPER_AUTH_KEY is invalid hex: " + decoded.error()};
    ops::push_log(out.line);
    return out;
  }
  KeyLoad out{true, "Auth key initialized"};
  // The line is pushed while the key's lock is held: AuthKey before RecentLog.
  auth_key().store(crypto::SecretBytes(std::move(decoded).value()),
                   [&out] { ops::push_log(out.line); });
  return out;
}

void load_auth_key(Environment& env) {
  std::optional<std::string> value = env.get(AUTH_KEY_VAR);
  if (!value) {
    ops::push_log("HELPER_AUTH_KEY not set, helper requests will fail auth");
    return;
  }
  load_auth_key_from_hex(*value);
  // The value is wiped and the variable removed even when the hex was empty or invalid, so the
  // text lingers neither in this copy nor in the environment.
  crypto::secure_wipe(value->data(), value->size());
  env.remove(AUTH_KEY_VAR);
}

void load_auth_key() {
  load_auth_key(process_environment());
}

}  // namespace kest::service
