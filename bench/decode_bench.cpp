// decode_request next to the JSON libraries a C++ developer would reach for, and memcpy of the
// same bytes, on the same texts in the same binary.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#ifdef KEST_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "bench_inputs.hpp"
#include "rpc/messages.hpp"

namespace {

using kest::bench::large_request_text;
using kest::bench::typical_request_text;

using TextFn = const std::string& (*)();

// Throughput is the input's length times the iterations, the same measure for every parser, so
// their rates compare directly.
void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

// The strict decoder with every check, producing the owned request record.
void kest_decode(benchmark::State& state, TextFn input) {
  // The input arrives as a function pointer from BENCHMARK_CAPTURE, so the text is built at the
  // first run rather than at registration.
  const std::string& text = input();
  // Checked once before timing, so that a text the strict decoder rejects is reported instead of
  // timed as a fast failure.
  if (!kest::rpc::decode_request(text)) state.SkipWithError("the input does not decode");
  for (auto _ : state) {
    // Each iteration builds and discards a fresh owned record; DoNotOptimize keeps the call from
    // being removed.
    auto request = kest::rpc::decode_request(text);
    benchmark::DoNotOptimize(request);
  }
  set_bytes(state, text);
}

void nlohmann_parse(benchmark::State& state, TextFn input) {
  const std::string& text = input();
  for (auto _ : state) {
    // Builds a full tree every iteration with nlohmann's default parse.
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, text);
}

void rapidjson_parse(benchmark::State& state, TextFn input) {
  const std::string& text = input();
  for (auto _ : state) {
    // A new Document every iteration, so building its tree is timed just as in the other parsers.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("RapidJSON rejected the input");
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, text);
}

#ifdef KEST_BENCH_SIMDJSON
// The parser is reused across iterations, as simdjson intends; the padded copy is made once.
void simdjson_parse(benchmark::State& state, TextFn input) {
  const std::string& text = input();
  // The padded copy that simdjson requires is made before the loop, so the copying is not timed.
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson rejected the input");
    }
    benchmark::DoNotOptimize(doc);
  }
  set_bytes(state, text);
}
#endif

// The floor: copying the bytes once into a buffer that already exists.
void memcpy_floor(benchmark::State& state, TextFn input) {
  const std::string& text = input();
  // The destination is allocated once; ClobberMemory makes the copy count as observed, so it
  // cannot be dropped.
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, text);
}

// Every parser runs on both inputs, and the names group the results by input size.
BENCHMARK_CAPTURE(kest_decode, typical, typical_request_text)->Name("decode/typical/kest");
BENCHMARK_CAPTURE(nlohmann_parse, typical, typical_request_text)->Name("decode/typical/nlohmann");
BENCHMARK_CAPTURE(rapidjson_parse, typical, typical_request_text)->Name("decode/typical/rapidjson");
#ifdef KEST_BENCH_SIMDJSON
BENCHMARK_CAPTURE(simdjson_parse, typical, typical_request_text)->Name("decode/typical/simdjson");
#endif
BENCHMARK_CAPTURE(memcpy_floor, typical, typical_request_text)->Name("decode/typical/memcpy");

BENCHMARK_CAPTURE(kest_decode, large, large_request_text)->Name("decode/1MiB/kest");
BENCHMARK_CAPTURE(nlohmann_parse, large, large_request_text)->Name("decode/1MiB/nlohmann");
BENCHMARK_CAPTURE(rapidjson_parse, large, large_request_text)->Name("decode/1MiB/rapidjson");
#ifdef KEST_BENCH_SIMDJSON
BENCHMARK_CAPTURE(simdjson_parse, large, large_request_text)->Name("decode/1MiB/simdjson");
#endif
BENCHMARK_CAPTURE(memcpy_floor, large, large_request_text)->Name("decode/1MiB/memcpy");

}  // namespace
