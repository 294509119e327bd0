#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kest::service {

inline constexpr char ERROR_LOG_FILE_NAME[] = "quillon_helper_error.log";
inline constexpr char DEV_ERROR_LOG_FILE_NAME[] = "quillon_dev_helper_error.log";

// The error-log file name for a service name: the Dev file when the name contains "Dev".
std::string_view error_log_file_name(std::string_view service_name);

// Whole seconds since 1970-01-01 UTC for a FILETIME value (100 ns units since 1601); 0 for a
// time before 1970.
std::uint64_t unix_seconds_from_filetime(std::uint64_t filetime);

// The error-log line: "[{seconds}] service error: {description}" and a line feed.
std::string format_error_line(std::uint64_t seconds, std::string_view description);

// The process's temporary directory (GetTempPath2W where the system has it, else GetTempPathW),
// ending in a separator; empty when neither gives one.
std::wstring temp_directory();

// Appends `bytes` to the file at `path`, creating it if needed and sharing read, write and
// delete with other openers; false when the file could not be opened or fully written.
bool append_to_file(const std::wstring& path, std::string_view bytes);

// Appends one line with the error's own description to the error-log file of the resolved
// service name in the temporary directory; never fails, every failure is swallowed.
void write_error_log(const Error& error) noexcept;

}  // namespace kest::service
