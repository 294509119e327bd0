// encode_response next to the same document written by nlohmann-json and RapidJSON from
// trees built beforehand, and memcpy of the encoded bytes.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "bench_inputs.hpp"
#include "rpc/messages.hpp"

namespace {

using kest::bench::large_response;
using kest::bench::typical_response;
using kest::rpc::HelperResponse;
using kest::rpc::JsonValue;

using ResponseFn = const HelperResponse& (*)();

// Every encoder's throughput uses the length of encode_response's output, so the rates compare
// directly even if the other libraries write a different number of bytes.
void set_bytes(benchmark::State& state, const HelperResponse& response) {
  const std::size_t size = kest::rpc::encode_response(response).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// The data of a success response as a string or an array of strings, the only shapes the
// benchmark inputs use.
std::vector<std::string> data_strings(const HelperResponse& response, bool& is_array) {
  // Cleared first, so it is false both for absent data and for a single string.
  is_array = false;
  if (!response.data) return {};
  if (const auto* s = std::get_if<std::string>(&response.data->value)) return {*s};
  is_array = true;
  std::vector<std::string> out;
  // Any element that is not a string makes std::get throw std::bad_variant_access.
  for (const JsonValue& v : std::get<JsonValue::Array>(response.data->value)) {
    out.push_back(std::get<std::string>(v.value));
  }
  return out;
}

// ordered_json keeps keys in insertion order (version, id, ok, data, error) rather than sorting
// them.
nlohmann::ordered_json nlohmann_tree(const HelperResponse& response) {
  bool is_array = false;
  const std::vector<std::string> strings = data_strings(response, is_array);
  nlohmann::ordered_json doc;
  doc["version"] = response.version;
  doc["id"] = response.id;
  doc["ok"] = response.ok;
  // strings.at(0) throws std::out_of_range when the response has no data.
  doc["data"] = is_array ? nlohmann::ordered_json(strings) : nlohmann::ordered_json(strings.at(0));
  // Always null, since every input is a success response.
  doc["error"] = nullptr;
  return doc;
}

void kest_encode(benchmark::State& state, ResponseFn input) {
  const HelperResponse& response = input();
  for (auto _ : state) {
    // A fresh string each iteration, so allocating the output is part of the timing.
    std::string bytes = kest::rpc::encode_response(response);
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, response);
}

void nlohmann_dump(benchmark::State& state, ResponseFn input) {
  const HelperResponse& response = input();
  // The tree is built before timing, so only dump() is measured.
  const nlohmann::ordered_json doc = nlohmann_tree(response);
  for (auto _ : state) {
    std::string bytes = doc.dump();
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, response);
}

void rapidjson_write(benchmark::State& state, ResponseFn input) {
  const HelperResponse& response = input();
  bool is_array = false;
  const std::vector<std::string> strings = data_strings(response, is_array);
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& a = doc.GetAllocator();
  doc.AddMember("version", response.version, a);
  // StringRef does not copy; the document points into `response` and `strings`, and both outlive
  // the loop.
  doc.AddMember("id", rapidjson::StringRef(response.id.data(), response.id.size()), a);
  doc.AddMember("ok", response.ok, a);
  if (is_array) {
    rapidjson::Value array(rapidjson::kArrayType);
    for (const std::string& s : strings)
      array.PushBack(rapidjson::StringRef(s.data(), s.size()), a);
    doc.AddMember("data", array, a);
  } else {
    doc.AddMember("data", rapidjson::StringRef(strings.at(0).data(), strings.at(0).size()), a);
  }
  // A default-built Value is JSON null.
  doc.AddMember("error", rapidjson::Value(), a);
  for (auto _ : state) {
    // A buffer and writer for every iteration, then a copy into std::string, so that all three
    // encoders end with an owned string.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    std::string bytes(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, response);
}

// The floor: copying the encoded bytes once into a buffer that already exists.
void memcpy_floor(benchmark::State& state, ResponseFn input) {
  // Encoded once, before timing; only the copy into the preallocated buffer is measured.
  const std::string bytes = kest::rpc::encode_response(input());
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, input());
}

// Each encoder runs on both responses, and the names group the results by size.
BENCHMARK_CAPTURE(kest_encode, typical, typical_response)->Name("encode/typical/kest");
BENCHMARK_CAPTURE(nlohmann_dump, typical, typical_response)->Name("encode/typical/nlohmann");
BENCHMARK_CAPTURE(rapidjson_write, typical, typical_response)->Name("encode/typical/rapidjson");
BENCHMARK_CAPTURE(memcpy_floor, typical, typical_response)->Name("encode/typical/memcpy");

BENCHMARK_CAPTURE(kest_encode, large, large_response)->Name("encode/1MiB/kest");
BENCHMARK_CAPTURE(nlohmann_dump, large, large_response)->Name("encode/1MiB/nlohmann");
BENCHMARK_CAPTURE(rapidjson_write, large, large_response)->Name("encode/1MiB/rapidjson");
BENCHMARK_CAPTURE(memcpy_floor, large, large_response)->Name("encode/1MiB/memcpy");

}  // namespace
