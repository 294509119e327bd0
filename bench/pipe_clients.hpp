#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/unique_handle.hpp"

namespace kest::bench {

// One "helper.ping" exchange through the client library (connect, signed request, response,
// close); its duration in microseconds, or nothing when it failed.
std::optional<double> timed_ping(const std::string& pipe_name, std::span<const std::uint8_t> key);

// The response text of one "helper.ping" exchange; nothing when the exchange failed.
std::optional<std::string> ping_text(const std::string& pipe_name,
                                     std::span<const std::uint8_t> key);

// Completed exchanges per second when `clients` threads ping back to back for `seconds`;
// `failures` counts the exchanges that failed.
double ping_throughput(const std::string& pipe_name, std::span<const std::uint8_t> key,
                       unsigned clients, double seconds, std::uint64_t& failures);

// Opens `count` connections and sends on each the prefix of a full 1 MiB frame and all but its
// last byte, so that the server holds the frame; the open pipes, fewer on failure.
std::vector<win::UniqueHandle> hold_full_frames(const std::string& pipe_name, unsigned count);

}  // namespace kest::bench
