#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/messages.hpp"

namespace kest::bench {

// The fixed request timestamp of every benchmark input; the authenticator's clock is pinned
// to it so that signatures stay inside the window however long a run takes.
inline constexpr std::uint64_t BENCH_TIMESTAMP = 1700000000;

// The 32-byte key every benchmark signs with.
const std::vector<std::uint8_t>& bench_key();

// The key as hexadecimal text, the form HELPER_AUTH_KEY takes.
std::string bench_key_hex();

// A signed "core.start" request as a client sends it (about 300 bytes).
const std::string& typical_request_text();

// A signed request whose body is a JSON document of just under 1 MiB, so that the whole frame
// is as large as a frame may be.
const std::string& large_request_text();

// The "helper.ping" success response (the approved digest as data).
const rpc::HelperResponse& typical_response();

// A "helper.logs" success response of 100 Windows-path log lines, about 1 MiB encoded.
const rpc::HelperResponse& large_response();

}  // namespace kest::bench
