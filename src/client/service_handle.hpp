/*
 * Ties the lifetime of one service-manager handle to a move-only object. Moving transfers the
 * handle and leaves the source null, so each handle is closed exactly once, by whichever object
 * holds it last.
 */
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <utility>

namespace kest::client {

// Owns one service-control-manager handle (SC_HANDLE) and closes it with CloseServiceHandle.
class UniqueServiceHandle {
 public:
  UniqueServiceHandle() noexcept = default;
  explicit UniqueServiceHandle(SC_HANDLE h) noexcept : h_(h) {}
  ~UniqueServiceHandle() { reset(); }
  UniqueServiceHandle(UniqueServiceHandle&& other) noexcept
      : h_(std::exchange(other.h_, nullptr)) {}
  UniqueServiceHandle& operator=(UniqueServiceHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  UniqueServiceHandle(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;

  explicit operator bool() const noexcept { return h_ != nullptr; }
  SC_HANDLE get() const noexcept { return h_; }
  // Closes any handle already held before taking the new one. A null handle is never passed to
  // CloseServiceHandle.
  void reset(SC_HANDLE h = nullptr) noexcept {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

}  // namespace kest::client
