/*
 * Lets one process read another's private memory use through three named kernel objects: a request
 * event, a done event and an 8-byte shared mapping, all named from the same tag. The asking side
 * creates them with MemoryProbe::create and calls ask, which signals the request, waits for done
 * and then reads the value. The measured process runs answer_memory_probe, which opens the same
 * objects and, for each request, writes its counter into the mapping and signals done. create must
 * run before the measured side opens the objects, or answer_memory_probe returns at once.
 */
#include "memory_probe.hpp"

#include <psapi.h>

#include <cstring>

#include "win/wide.hpp"

namespace kest::bench {

namespace {

std::wstring object_name(const std::string& tag, const char* part) {
  return win::to_wide("Local\\KestBenchProbe." + tag + "." + part).value_or(L"");
}

// Owns one mapped view of a file mapping.
class MappedView {
 public:
  // Maps only the 8-byte value; if mapping fails, view_ stays null, and callers check for that
  // through get().
  explicit MappedView(HANDLE mapping)
      : view_(::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(std::uint64_t))) {}
  ~MappedView() {
    if (view_ != nullptr) ::UnmapViewOfFile(view_);
  }
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  void* get() const noexcept { return view_; }

 private:
  void* view_;
};

}  // namespace

std::optional<MemoryProbe> MemoryProbe::create(const std::string& tag) {
  MemoryProbe probe;
  // Auto-reset events that start unset: each SetEvent wakes one wait and resets, so every request
  // pairs with one answer.
  probe.request_.reset(::CreateEventW(nullptr, FALSE, FALSE, object_name(tag, "request").c_str()));
  probe.done_.reset(::CreateEventW(nullptr, FALSE, FALSE, object_name(tag, "done").c_str()));
  // INVALID_HANDLE_VALUE backs the mapping with the paging file rather than a disk file.
  probe.mapping_.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(std::uint64_t),
                                            object_name(tag, "value").c_str()));
  if (!probe.request_ || !probe.done_ || !probe.mapping_) return std::nullopt;
  return probe;
}

std::optional<std::uint64_t> MemoryProbe::ask() const {
  ::SetEvent(request_.get());
  // After 5000 ms without an answer this returns nothing, for example when no measured process has
  // opened the objects.
  if (::WaitForSingleObject(done_.get(), 5000) != WAIT_OBJECT_0) return std::nullopt;
  // A fresh view for every call, unmapped when `view` goes out of scope.
  const MappedView view(mapping_.get());
  if (view.get() == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  std::memcpy(&value, view.get(), sizeof value);
  return value;
}

void answer_memory_probe(const std::string& tag) {
  // Each object is opened with only the rights this side uses: waiting on request and setting
  // done.
  const win::UniqueHandle request(
      ::OpenEventW(SYNCHRONIZE, FALSE, object_name(tag, "request").c_str()));
  const win::UniqueHandle done(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, object_name(tag, "done").c_str()));
  const win::UniqueHandle mapping(
      ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, object_name(tag, "value").c_str()));
  if (!request || !done || !mapping) return;
  const MappedView view(mapping.get());
  if (view.get() == nullptr) return;
  // The loop ends only when a wait fails, so the calling thread is held for the life of the
  // process.
  while (::WaitForSingleObject(request.get(), INFINITE) == WAIT_OBJECT_0) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    // Stays 0 if GetProcessMemoryInfo fails, so the asking side still gets an answer.
    std::uint64_t value = 0;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(),
                               reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters)) {
      // Windows defines PrivateUsage as the same commit charge as PagefileUsage; Wine fills
      // only the latter (from the process's anonymous resident and swapped memory).
      value = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    }
    // The value is written before done is set, so the asker reads a complete value after its wait
    // returns.
    std::memcpy(view.get(), &value, sizeof value);
    ::SetEvent(done.get());
  }
}

}  // namespace kest::bench
