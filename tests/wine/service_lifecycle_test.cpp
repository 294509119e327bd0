// The service shell against a recording system: the order and content of every status report,
// the error-log line, the control answers and both stop paths.
#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "service/windows/control.hpp"
#include "service/windows/run_service.hpp"
#include "service/windows/service_system.hpp"

namespace kest::service {
namespace {

// One thing the service did to the outside world.
struct Event {
  // Fields other than kind are filled only for the kinds that use them: name for "register",
  // status for "status", text for "log" and exit_code for "exit".
  std::string kind;  // "register", "status", "log", "stop_core", "exit"
  std::wstring name;
  SERVICE_STATUS status{};
  std::string text;
  UINT exit_code = 0;
};

Event event(std::string kind) {
  Event e;
  e.kind = std::move(kind);
  return e;
}

// A nonnull value that the recorder hands out on registration and expects back in every status
// report; it is never used as a real handle.
SERVICE_STATUS_HANDLE fake_handle() {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234);
}

// Records every call in order; selected calls can be made to fail.
class Recorder {
 public:
  // Selects which single call fails: registration, the SERVICE_START_PENDING report or the
  // SERVICE_RUNNING report.
  enum class FailAt { nothing, registration, starting_report, running_report };

  // Every callback captures this, so the returned system must not be used after the Recorder is
  // gone; TearDown installs the real system again.
  ServiceSystem system(FailAt fail_at = FailAt::nothing) {
    ServiceSystem s;
    // The call and the handler are recorded before the failure check, so even a failed
    // registration leaves its event and its handler.
    s.register_handler = [this, fail_at](const wchar_t* name, LPHANDLER_FUNCTION_EX handler) {
      Event e = event("register");
      e.name = name;
      record(e);
      handler_ = handler;
      if (fail_at == FailAt::registration) {
        ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return SERVICE_STATUS_HANDLE{nullptr};
      }
      return fake_handle();
    };
    // A failing report is still recorded, then sets ERROR_INVALID_HANDLE and returns false, as a
    // real failed report would.
    s.set_status = [this, fail_at](SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
      EXPECT_EQ(handle, fake_handle());
      Event e = event("status");
      e.status = status;
      record(e);
      bool fail =
          (fail_at == FailAt::starting_report && status.dwCurrentState == SERVICE_START_PENDING) ||
          (fail_at == FailAt::running_report && status.dwCurrentState == SERVICE_RUNNING);
      if (fail) ::SetLastError(ERROR_INVALID_HANDLE);
      return !fail;
    };
    // Only the description is recorded, so the tests can check that the log line carries no code.
    s.write_error_log = [this](const Error& error) {
      Event e = event("log");
      e.text = error.description;
      record(e);
    };
    s.stop_core = [this] { record(event("stop_core")); };
    // Records the exit code instead of ending the process, so the test can read it.
    s.end_process = [this](UINT code) {
      Event e = event("exit");
      e.exit_code = code;
      record(e);
    };
    return s;
  }

  // Waits (bounded) until an "exit" event has been recorded.
  bool wait_for_exit() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] {
      for (const auto& e : events_) {
        if (e.kind == "exit") return true;
      }
      return false;
    });
  }

  // Returns a copy made under the lock, so callers can read it while other threads keep recording.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }

  LPHANDLER_FUNCTION_EX handler() const { return handler_; }

 private:
  // Notifies under the lock after each push, so wait_for_exit sees every new event.
  void record(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  LPHANDLER_FUNCTION_EX handler_ = nullptr;
};

void expect_status(const SERVICE_STATUS& s, DWORD state, DWORD accepted, DWORD win32_exit,
                   DWORD specific_exit, DWORD wait_hint) {
  EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.dwCurrentState, state);
  EXPECT_EQ(s.dwControlsAccepted, accepted);
  EXPECT_EQ(s.dwWin32ExitCode, win32_exit);
  EXPECT_EQ(s.dwServiceSpecificExitCode, specific_exit);
  // The checkpoint is expected to be 0 in every report.
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, wait_hint);
}

class ServiceLifecycleTest : public ::testing::Test {
 protected:
  // run_service registers under this name, which the first test checks; clearing the stored status
  // handle makes each test start with no registration.
  void SetUp() override {
    ::SetEnvironmentVariableW(L"HELPER_SERVICE_NAME", L"KestLifecycleTest");
    set_status_handle(nullptr);
  }
  // Installing the real system again stops later code from calling into a Recorder that no longer
  // exists.
  void TearDown() override {
    install_service_system(real_service_system());
    set_status_handle(nullptr);
    ::SetEnvironmentVariableW(L"HELPER_SERVICE_NAME", nullptr);
  }

  // Runs run_service to its end on a private I/O context; counts how often the hub ran.
  Error run(Hub hub) {
    asio::io_context io;
    // Nothing else is queued on this io_context, so io.run() returns once run_service completes,
    // and get() returns its Error or rethrows what it threw.
    auto result = asio::co_spawn(io, run_service(std::move(hub)), asio::use_future);
    io.run();
    return result.get();
  }
};

TEST_F(ServiceLifecycleTest, HubErrorIsLoggedBeforeTheStoppedReport) {
  Recorder rec;
  install_service_system(rec.system());
  int hub_runs = 0;
  Error error = run([&hub_runs]() -> asio::awaitable<Error> {
    ++hub_runs;
    co_return Error{"All pipe instances are busy. (os error 231)", 231, true};
  });

  EXPECT_EQ(hub_runs, 1);
  EXPECT_EQ(error.description, "All pipe instances are busy. (os error 231)");
  auto events = rec.events();
  // The log line comes after SERVICE_RUNNING and before the final SERVICE_STOPPED report.
  ASSERT_EQ(rec.kinds(),
            (std::vector<std::string>{"register", "status", "status", "log", "status"}));
  EXPECT_EQ(events[0].name, L"KestLifecycleTest");
  // The control handler that run_service registers is handle_control.
  EXPECT_EQ(rec.handler(), &handle_control);
  // SERVICE_START_PENDING accepts no controls and carries a wait hint of 5000.
  expect_status(events[1].status, SERVICE_START_PENDING, 0, 0, 0, 5000);
  expect_status(events[2].status, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0);
  EXPECT_EQ(events[3].text, "All pipe instances are busy. (os error 231)");
  // A hub error is reported as ERROR_SERVICE_SPECIFIC_ERROR with service-specific code 1, not as
  // the hub's code 231.
  expect_status(events[4].status, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1, 0);
  // The handle returned by registration stays stored after the stop.
  EXPECT_EQ(status_handle(), fake_handle());
}

TEST_F(ServiceLifecycleTest, EarlyFailureLogsOnceWithoutStoppedReportOrHub) {
  struct Case {
    Recorder::FailAt fail_at;
    std::vector<std::string> kinds;
    std::vector<DWORD> reported_states;
  };
  // Each case lists the events up to the failing call followed by exactly one "log", with no
  // SERVICE_STOPPED report after it.
  const Case cases[] = {
      {Recorder::FailAt::registration, {"register", "log"}, {}},
      {Recorder::FailAt::starting_report, {"register", "status", "log"}, {SERVICE_START_PENDING}},
      {Recorder::FailAt::running_report,
       {"register", "status", "status", "log"},
       {SERVICE_START_PENDING, SERVICE_RUNNING}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fail_at));
    Recorder rec;
    install_service_system(rec.system(c.fail_at));
    bool hub_ran = false;
    Error error = run([&hub_ran]() -> asio::awaitable<Error> {
      hub_ran = true;
      co_return Error{"unexpected"};
    });
    EXPECT_FALSE(hub_ran);
    // Whichever call fails, the error has this generic description and a nonzero code.
    EXPECT_EQ(error.description, "IO error in winapi call");
    EXPECT_TRUE(error.has_code);
    EXPECT_NE(error.code, 0);
    EXPECT_EQ(rec.kinds(), c.kinds);
    std::vector<DWORD> states;
    for (const auto& e : rec.events()) {
      if (e.kind == "status") states.push_back(e.status.dwCurrentState);
      // The log line carries only the description, never the code.
      if (e.kind == "log") {
        EXPECT_EQ(e.text, "IO error in winapi call");
      }
    }
    EXPECT_EQ(states, c.reported_states);
  }
}

// Controls other than stop are answered without any status report, log line or core stop.
TEST_F(ServiceLifecycleTest, ControlsOtherThanStopChangeNothing) {
  struct Case {
    DWORD control;
    DWORD answer;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {200, ERROR_CALL_NOT_IMPLEMENTED},
  };
  Recorder rec;
  install_service_system(rec.system());
  // The handle is set directly, as though registration had taken place, because run_service is not
  // run here.
  set_status_handle(fake_handle());
  for (const Case& c : cases) {
    // Interrogate answers NO_ERROR; every other listed control, including the unknown value 200,
    // answers ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(handle_control(c.control, 0, nullptr, nullptr), c.answer) << c.control;
  }
  EXPECT_TRUE(rec.events().empty());
}

// Both stop paths: stop the core, report SERVICE_STOPPED with exit code 0, end with 0.
TEST_F(ServiceLifecycleTest, StopPathsStopTheCoreReportStoppedThenExitZero) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because both triggers are lambdas without captures.
    void (*trigger)();
  };
  const Case cases[] = {
      {"stop control",
       [] {
         EXPECT_EQ(handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr),
                   static_cast<DWORD>(NO_ERROR));
       }},
      {"request_service_stop", [] { request_service_stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    install_service_system(rec.system());
    // Set so that the stop path has a registered handle to report through.
    set_status_handle(fake_handle());
    c.trigger();
    // Waits for the "exit" event instead of reading events at once after the trigger returns, so
    // the test holds even if the stop finishes later.
    ASSERT_TRUE(rec.wait_for_exit());
    auto events = rec.events();
    // The core is stopped before SERVICE_STOPPED is reported, and the process ends last.
    ASSERT_EQ(rec.kinds(), (std::vector<std::string>{"stop_core", "status", "exit"}));
    expect_status(events[1].status, SERVICE_STOPPED, 0, NO_ERROR, 0, 0);
    EXPECT_EQ(events[2].exit_code, 0u);
  }
}

}  // namespace
}  // namespace kest::service
