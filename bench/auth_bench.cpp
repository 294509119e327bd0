// authenticate_request over a request with a 1 MiB body next to raw OpenSSL HMAC-SHA256 of
// the same signed text under the same key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string>

#include "bench_inputs.hpp"
#include "rpc/auth.hpp"
#include "rpc/messages.hpp"
#include "service/auth_key.hpp"

namespace {

using kest::bench::BENCH_TIMESTAMP;

// Serves as the authenticator's clock so that the large request, signed at BENCH_TIMESTAMP, stays
// inside the time window however long the run takes.
std::uint64_t pinned_clock() {
  return BENCH_TIMESTAMP;
}

// Decodes the large request text once, on first use, and keeps it for both benchmarks; value()
// relies on the text decoding.
const kest::rpc::HelperRequest& large_request() {
  static const kest::rpc::HelperRequest request =
      std::move(kest::rpc::decode_request(kest::bench::large_request_text())).value();
  return request;
}

void kest_authenticate(benchmark::State& state) {
  // The key must be loaded and the clock pinned before the first check below, or the request is
  // refused.
  kest::service::load_auth_key_from_hex(kest::bench::bench_key_hex());
  kest::rpc::set_auth_clock(&pinned_clock);
  const kest::rpc::HelperRequest& request = large_request();
  // One check before timing, so that a refused request is reported as an error instead of being
  // timed as a quick failure.
  if (!kest::rpc::authenticate_request(request)) state.SkipWithError("the request is refused");
  for (auto _ : state) {
    bool ok = kest::rpc::authenticate_request(request);
    benchmark::DoNotOptimize(ok);
  }
  // Unpins the clock only once timing has ended.
  kest::rpc::set_auth_clock(nullptr);
  // Counts only body bytes, as openssl_hmac does, so the two rates share one measure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(request.body.size()));
}

// The floor: one-shot HMAC of the signed text, built beforehand, with the key in hand.
void openssl_hmac(benchmark::State& state) {
  const kest::rpc::HelperRequest& request = large_request();
  // The signed text is built outside the loop so that only the HMAC itself is timed.
  const std::string text = kest::rpc::signed_text(request);
  const auto& key = kest::bench::bench_key();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  for (auto _ : state) {
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &len);
    benchmark::DoNotOptimize(mac.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(request.body.size()));
}

BENCHMARK(kest_authenticate)->Name("auth/1MiB/kest");
BENCHMARK(openssl_hmac)->Name("auth/1MiB/openssl-hmac");

}  // namespace
