#pragma once

// Frame inputs and a recording handler shared by the frame tests over a native stream pair
// and over a real named pipe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ipc/frame.hpp"

namespace frame_cases {

using kest::ipc::MAX_FRAME_LEN;

inline std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

inline std::string frame(const std::string& payload) {
  return prefix(static_cast<std::uint32_t>(payload.size())) + payload;
}

struct ExchangeCase {
  const char* name;
  std::string sent;
  bool close_after_send;             // end the client's sending side after `sent`
  std::optional<std::string> text;   // what the handler must receive, if called
  std::optional<std::string> error;  // the {error} of the expected log line
};

// Each kind of input and how the handler must treat it.
inline std::vector<ExchangeCase> exchange_cases() {
  const std::string max_payload(MAX_FRAME_LEN, 'x');
  return {
      {"nothing sent", "", true, std::nullopt, std::nullopt},
      {"half a prefix", std::string("\x10\x00", 2), true, std::nullopt, std::nullopt},
      {"prefix is little-endian", prefix(16) + "0123456789abcdef", false, "0123456789abcdef",
       std::nullopt},
      {"big-endian reading would be small", prefix(268435456), false, std::nullopt,
       "frame too large: 268435456"},
      {"empty frame", prefix(0), false, "", std::nullopt},
      {"largest frame", frame(max_payload), false, max_payload, std::nullopt},
      {"one byte too many", prefix(MAX_FRAME_LEN + 1), false, std::nullopt,
       "frame too large: 1048577"},
      {"truncated payload", prefix(100) + std::string(50, 'a'), true, std::nullopt, "early eof"},
      {"invalid utf-8 first", frame("\xFF{}"), false, std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"invalid utf-8 inside", frame("ab\xE2\x28\xA1z"), false, std::nullopt,
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {"utf-8 cut at the end", frame("hello\xC3"), false, std::nullopt,
       "incomplete utf-8 byte sequence from index 5"},
      {"valid multi-byte utf-8", frame("caf\xC3\xA9 \xF0\x9F\x98\x80"), false,
       "caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"two frames back to back", frame("first") + frame("second"), false, "first", std::nullopt},
  };
}

// Records the texts handed to it and answers "got {size}".
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> texts;
};

inline auto recording_handler(std::shared_ptr<Recorder> rec) {
  return [rec](std::string text) -> asio::awaitable<std::string> {
    std::string answer = "got " + std::to_string(text.size());
    {
      std::lock_guard lock(rec->mutex);
      rec->texts.push_back(std::move(text));
    }
    co_return answer;
  };
}

}  // namespace frame_cases
