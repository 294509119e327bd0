// The program entry: the helper runs only as a service, so the whole process is handed to the
// service control dispatcher.
#include <windows.h>
#include <winsock2.h>

#include <cstdio>

#include "service/windows/service_main.hpp"

int main() {
  auto dispatched = kest::service::run_service_dispatcher();
  if (!dispatched) {
    std::fprintf(stderr, "Error: %s\n", dispatched.error().description.c_str());
    std::fflush(stderr);
    return 1;
  }
  // The dispatcher returns once SERVICE_STOPPED has been reported, possibly by a stop thread
  // that is about to end the process itself; leaving through ExitProcess avoids running static
  // destructors under threads that are still working.
  std::fflush(nullptr);
  ::ExitProcess(0);
}
