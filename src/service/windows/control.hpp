#pragma once

#include <windows.h>
#include <winsock2.h>

namespace kest::service {

// The HandlerEx callback: a stop control starts the stop sequence on a new thread and answers
// NO_ERROR, interrogate answers NO_ERROR, every other control ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID event_data,
                            LPVOID context) noexcept;

// Stops the core (its result ignored), reports SERVICE_STOPPED with exit code 0 and ends the
// process with exit code 0.
void run_stop_sequence() noexcept;

// Starts a detached thread that pauses 100 ms and then runs the stop sequence; returns at once.
void request_service_stop() noexcept;

}  // namespace kest::service
