// The core digest routine (SHA-256 of an open file in reads of 64 KiB) over a 256 MiB file,
// next to `openssl dgst -sha256` of the same file. Both read it from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"

extern char** environ;

namespace {

constexpr std::size_t kFileSize = 256u << 20;
constexpr std::size_t kReadBytes = 64u << 10;  // the core launcher's read size

// The 256 MiB input, made once (pseudo-random bytes) where KEST_BENCH_DIGEST_FILE points,
// or in /tmp.
const std::string& digest_file() {
  static const std::string path = [] {
    const char* env = std::getenv("KEST_BENCH_DIGEST_FILE");
    std::string p = env != nullptr ? env : "/tmp/kest-bench-256MiB.bin";
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == kFileSize) return p;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return std::string();
    std::vector<std::uint64_t> block(kReadBytes / sizeof(std::uint64_t));
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t done = 0; done < kFileSize; done += kReadBytes) {
      for (auto& w : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      if (::write(fd, block.data(), kReadBytes) != static_cast<ssize_t>(kReadBytes)) {
        ::close(fd);
        return std::string();
      }
    }
    ::close(fd);
    return p;
  }();
  return path;
}

// What the launcher does with the open core file: one 64 KiB buffer, read until the end,
// every piece fed to the streaming SHA-256, the digest as hexadecimal.
std::string hash_file(int fd) {
  std::vector<std::uint8_t> buffer(kReadBytes);
  kest::crypto::Sha256 sha;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
  }
  return kest::crypto::to_hex(sha.finish());
}

void kest_digest(benchmark::State& state) {
  const std::string& path = digest_file();
  if (path.empty()) state.SkipWithError("cannot write the 256 MiB input");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string hex = hash_file(fd);
    ::close(fd);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The floor: the openssl program, started per iteration (its start-up is part of its cost,
// a few milliseconds against the hashing).
void openssl_dgst(benchmark::State& state) {
  const std::string& path = digest_file();
  if (path.empty()) state.SkipWithError("cannot write the 256 MiB input");
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string prog = "openssl", cmd = "dgst", alg = "-sha256";
    char* argv[] = {prog.data(), cmd.data(), alg.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(kest_digest)
    ->Name("digest/256MiB/kest")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(openssl_dgst)
    ->Name("digest/256MiB/openssl-dgst")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
