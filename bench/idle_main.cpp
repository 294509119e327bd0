// The memory baseline: a Windows program that only waits. Started by kest-pipe-bench with a
// probe tag, it waits for the probe's requests and answers each with its private bytes.
#include <windows.h>
#include <winsock2.h>

#include <string>

#include "memory_probe.hpp"

int main(int argc, char** argv) {
  if (argc > 1) kest::bench::answer_memory_probe(argv[1]);
  ::Sleep(INFINITE);
  return 0;
}
