// The two hexadecimal decoders agree with each other and with re-encoding.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = kest::crypto::decode_hex(text);
  auto plain = kest::crypto::parse_hex(text);
  // Both decoders must accept and refuse exactly the same texts.
  if (strict.has_value() != plain.has_value()) std::abort();
  if (strict) {
    if (*strict != *plain) std::abort();
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Re-encoding yields lowercase digits, so it must equal the input with its letters lowered.
    if (kest::crypto::to_hex(*strict) != lower) std::abort();
  } else {
    const std::string& why = strict.error();
    const bool odd = why == "Odd number of digits";
    // The odd-length error must appear exactly for odd sizes; any other error must name an invalid
    // character.
    if (odd != (size % 2 == 1)) std::abort();
    if (!odd && why.rfind("Invalid character ", 0) != 0) std::abort();
  }
  return 0;
}
