#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rpc/messages.hpp"

namespace kest::rpc {

// The largest accepted distance, in seconds and either direction, between a request's
// timestamp and the service clock.
inline constexpr std::uint64_t AUTH_WINDOW_SECS = 5;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr std::uint64_t FILE_TIME_UNIX_EPOCH = 116444736000000000ull;

// Whole seconds since 1970 for a file time, rounded down; 0 for a time before 1970.
std::uint64_t unix_seconds_from_file_time(std::uint64_t file_time);

// The system time as a file time (GetSystemTimePreciseAsFileTime on Windows).
std::uint64_t read_system_file_time();

// The clock the authenticator reads: seconds since 1970.
using AuthClock = std::uint64_t (*)();

// Replaces the authenticator's clock (tests pin it); nullptr restores the system clock.
void set_auth_clock(AuthClock clock);

// The clock the authenticator reads now, in seconds since 1970.
std::uint64_t auth_clock_now();

// "{timestamp}:{version}:{method}:{body}", the text a request's signature covers.
std::string signed_text(std::uint64_t timestamp, std::uint32_t version, std::string_view method,
                        std::string_view body);
std::string signed_text(const HelperRequest& request);

// The lower-case hexadecimal HMAC-SHA256 of the request's signed text under `key`.
std::string sign_request(std::span<const std::uint8_t> key, const HelperRequest& request);

// True when the request may be executed: a key is loaded, the timestamp is within
// AUTH_WINDOW_SECS of the clock and the signature is the MAC of the signed text. Pushes the
// reasons of a refusal to the recent log.
bool authenticate_request(const HelperRequest& request);

}  // namespace kest::rpc
