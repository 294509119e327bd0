// service-probe: what the system tests cannot see with sc alone.
//   status NAME                       print "STATE WIN32_EXIT SERVICE_EXIT" of the service
//   wait-state NAME STATE MS          poll until the service is in STATE (a number); print the
//                                     status; exit 3 when MS milliseconds pass first
//   exit-code NAME MS                 open the service's process, print "watching PID", wait
//                                     for it to end and print "exit CODE"; exit 3 on timeout
//   hold-pipe PIPE MS                 own PIPE as a pipe of at most one instance, print
//                                     "holding", and keep it for MS milliseconds
//   count-processes EXE               print how many processes run the executable EXE
#include <windows.h>
#include <winsock2.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "win/unique_handle.hpp"

namespace {

// Owns a service control manager handle.
class UniqueServiceHandle {
 public:
  explicit UniqueServiceHandle(SC_HANDLE h) noexcept : h_(h) {}
  ~UniqueServiceHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  UniqueServiceHandle(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;
  SC_HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

int fail(const char* what) {
  std::fprintf(stderr, "service-probe: %s failed (%lu)\n", what, ::GetLastError());
  return 2;
}

bool query(const wchar_t* name, SERVICE_STATUS_PROCESS& out) {
  UniqueServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return false;
  UniqueServiceHandle service(::OpenServiceW(scm.get(), name, SERVICE_QUERY_STATUS));
  if (!service) return false;
  DWORD needed = 0;
  return ::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&out), sizeof out, &needed) != FALSE;
}

void print_status(const SERVICE_STATUS_PROCESS& s) {
  std::printf("%lu %lu %lu\n", s.dwCurrentState, s.dwWin32ExitCode, s.dwServiceSpecificExitCode);
  std::fflush(stdout);
}

int status(const wchar_t* name) {
  SERVICE_STATUS_PROCESS s{};
  if (!query(name, s)) return fail("QueryServiceStatusEx");
  print_status(s);
  return 0;
}

int wait_state(const wchar_t* name, DWORD state, DWORD ms) {
  const ULONGLONG deadline = ::GetTickCount64() + ms;
  SERVICE_STATUS_PROCESS s{};
  for (;;) {
    bool ok = query(name, s);
    if (ok && s.dwCurrentState == state) break;
    if (::GetTickCount64() >= deadline) {
      if (ok) print_status(s);
      return 3;
    }
    ::Sleep(100);
  }
  print_status(s);
  return 0;
}

int exit_code(const wchar_t* name, DWORD ms) {
  SERVICE_STATUS_PROCESS s{};
  if (!query(name, s)) return fail("QueryServiceStatusEx");
  if (s.dwProcessId == 0) return fail("service process lookup");
  kest::win::UniqueHandle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.dwProcessId));
  if (!process) return fail("OpenProcess");
  std::printf("watching %lu\n", s.dwProcessId);
  std::fflush(stdout);
  if (::WaitForSingleObject(process.get(), ms) != WAIT_OBJECT_0) {
    std::printf("timeout\n");
    return 3;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail("GetExitCodeProcess");
  std::printf("exit %lu\n", code);
  return 0;
}

int hold_pipe(const wchar_t* pipe, DWORD ms) {
  kest::win::UniqueHandle handle(::CreateNamedPipeW(
      pipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  if (!handle) return fail("CreateNamedPipeW");
  std::printf("holding\n");
  std::fflush(stdout);
  ::Sleep(ms);
  return 0;
}

int count_processes(const wchar_t* exe) {
  kest::win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
       ok = ::Process32NextW(snapshot.get(), &entry)) {
    if (::_wcsicmp(entry.szExeFile, exe) == 0) ++count;
  }
  std::printf("%d\n", count);
  return 0;
}

DWORD number(const wchar_t* text) {
  return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"status" && argc == 3) return status(argv[2]);
  if (verb == L"wait-state" && argc == 5)
    return wait_state(argv[2], number(argv[3]), number(argv[4]));
  if (verb == L"exit-code" && argc == 4) return exit_code(argv[2], number(argv[3]));
  if (verb == L"hold-pipe" && argc == 4) return hold_pipe(argv[2], number(argv[3]));
  if (verb == L"count-processes" && argc == 3) return count_processes(argv[2]);
  std::fprintf(stderr,
               "usage: service-probe status|wait-state|exit-code|hold-pipe|count-processes ...\n");
  return 2;
}
