#pragma once

#include <winsock2.h>
#include <windows.h>

#include <utility>

namespace kest::win {

// Owns one kernel HANDLE and closes it; null and INVALID_HANDLE_VALUE both mean "none".
class UniqueHandle {
public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(HANDLE h) noexcept : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  static bool is_valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  bool valid() const noexcept { return is_valid(h_); }
  explicit operator bool() const noexcept { return valid(); }
  HANDLE get() const noexcept { return h_; }

  // Gives up ownership without closing.
  HANDLE release() noexcept { return std::exchange(h_, nullptr); }
  // Closes the held handle (a failure to close is ignored) and takes `h`.
  void reset(HANDLE h = nullptr) noexcept {
    if (is_valid(h_)) ::CloseHandle(h_);
    h_ = h;
  }

private:
  HANDLE h_ = nullptr;
};

// Owns memory the system allocated with LocalAlloc and frees it with LocalFree.
template <class T>
class UniqueLocal {
public:
  UniqueLocal() noexcept = default;
  explicit UniqueLocal(T p) noexcept : p_(p) {}
  ~UniqueLocal() { reset(); }
  UniqueLocal(UniqueLocal&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  UniqueLocal& operator=(UniqueLocal&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  UniqueLocal(const UniqueLocal&) = delete;
  UniqueLocal& operator=(const UniqueLocal&) = delete;

  T get() const noexcept { return p_; }
  T* out() noexcept { reset(); return &p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset(T p = nullptr) noexcept {
    if (p_ != nullptr) ::LocalFree(reinterpret_cast<HLOCAL>(p_));
    p_ = p;
  }

private:
  T p_ = nullptr;
};

}  // namespace kest::win
