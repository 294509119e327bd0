#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/sha256.hpp"
#include "ops/command_line.hpp"
#include "ops/core.hpp"
#include "ops/core_digest.hpp"
#include "ops/core_supervisor_win.hpp"
#include "ops/path_rules.hpp"
#include "ops/recent_log.hpp"
#include "win/os_error.hpp"
#include "win/unique_handle.hpp"
#include "win/wide.hpp"

namespace kest::ops {

namespace {

constexpr DWORD kHashReadBytes = 65536;

// Holds a shared lock over the whole of a file and releases it (failure ignored).
class WholeFileLock {
 public:
  // Takes the lock, waiting until it is granted; false (with the last error set) when refused.
  bool lock(HANDLE file) {
    OVERLAPPED at_zero{};
    if (!::LockFileEx(file, 0, 0, MAXDWORD, MAXDWORD, &at_zero)) return false;
    file_ = file;
    return true;
  }
  ~WholeFileLock() {
    if (file_ != nullptr) ::UnlockFile(file_, 0, 0, MAXDWORD, MAXDWORD);
  }
  WholeFileLock() = default;
  WholeFileLock(const WholeFileLock&) = delete;
  WholeFileLock& operator=(const WholeFileLock&) = delete;

 private:
  HANDLE file_ = nullptr;
};

// Owns the block that GetEnvironmentStringsW returned.
class EnvironmentStrings {
 public:
  EnvironmentStrings() : block_(::GetEnvironmentStringsW()) {}
  ~EnvironmentStrings() {
    if (block_ != nullptr) ::FreeEnvironmentStringsW(block_);
  }
  EnvironmentStrings(const EnvironmentStrings&) = delete;
  EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;
  const wchar_t* get() const noexcept { return block_; }

 private:
  wchar_t* block_;
};

// The lower-case hex SHA-256 of the file from its first byte, read in pieces of at most
// 64 KiB into one buffer; the Win32 error code when a read fails.
std::optional<std::string> hash_file(HANDLE file, std::uint32_t& error) {
  std::vector<std::uint8_t> buffer(kHashReadBytes);
  crypto::Sha256 sha;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), kHashReadBytes, &got, nullptr)) {
      error = win::last_error();
      return std::nullopt;
    }
    if (got == 0) break;
    sha.update(std::span<const std::uint8_t>(buffer.data(), got));
  }
  const crypto::Digest digest = sha.finish();
  return crypto::to_hex(digest);
}

// The final path of an open file with its DOS volume name ("\\?\X:\..." for a local drive);
// the Win32 error code when the system cannot give it.
std::optional<std::wstring> final_path_of(HANDLE file, std::uint32_t& error) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = core_hooks().get_final_path(file, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      error = win::last_error();
      return std::nullopt;
    }
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

bool names_equal_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A Unicode environment block: a copy of this process's environment with SAFE_PATHS set to
// `safe_paths` when given (names compared without regard to case, as Windows does).
std::wstring environment_block(const std::optional<std::wstring>& safe_paths) {
  static constexpr std::wstring_view kName = L"SAFE_PATHS";
  std::vector<std::wstring> entries;
  const EnvironmentStrings current;
  for (const wchar_t* p = current.get(); p != nullptr && *p != L'\0';) {
    std::wstring entry(p);
    p += entry.size() + 1;
    entries.push_back(std::move(entry));
  }
  if (safe_paths) {
    const std::wstring assignment = std::wstring(kName) + L"=" + *safe_paths;
    // The name ends at the first '=' after its first character ("=C:=C:\x" has the name "=C:").
    auto name_of = [](const std::wstring& e) {
      return std::wstring_view(e).substr(0, e.find(L'=', 1));
    };
    bool replaced = false;
    for (auto it = entries.begin(); it != entries.end();) {
      if (names_equal_ignoring_case(name_of(*it), kName)) {
        if (replaced) {
          it = entries.erase(it);
          continue;
        }
        *it = assignment;
        replaced = true;
      }
      ++it;
    }
    if (!replaced) {
      // Keep the block in the system's order: before the first name that sorts after it.
      auto it = entries.begin();
      for (; it != entries.end(); ++it) {
        const std::wstring_view name = name_of(*it);
        if (!name.empty() && name[0] != L'=' &&
            ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), kName.data(),
                                   static_cast<int>(kName.size()), TRUE) == CSTR_GREATER_THAN) {
          break;
        }
      }
      entries.insert(it, assignment);
    }
  }
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable duplicate of one of this process's standard handles, or none.
win::UniqueHandle inheritable_std_handle(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  if (!win::UniqueHandle::is_valid(h)) return {};
  HANDLE dup = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, h, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return win::UniqueHandle(dup);
}

// Creates the core from `program` (the final path of the verified file) and stores it in the
// supervisor's slot with its output forwarding and monitor started. Called with the
// supervisor's mutex held and the slot empty; returns the failure text or nothing.
std::optional<std::string> create_supervised_core(CoreSupervisor& supervisor,
                                                  const std::wstring& program,
                                                  const rpc::StartParams& params) {
  const bool has_nul = params.arg.find('\0') != std::string::npos ||
                       (params.home_dir && params.home_dir->find('\0') != std::string::npos);
  if (has_nul) return std::string("nul byte found in provided data");

  const auto command_line = win::to_wide(build_core_command_line(params.path, params.arg));
  std::optional<std::wstring> safe_paths;
  if (params.home_dir) safe_paths = win::to_wide(*params.home_dir);
  if (!command_line || (params.home_dir && !safe_paths)) {
    return win::os_error_text(ERROR_NO_UNICODE_TRANSLATION);
  }
  std::wstring environment = environment_block(safe_paths);
  std::wstring command_buffer = *command_line;

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0)) {
    return win::os_error_text(win::last_error());
  }
  win::UniqueHandle stderr_read(read_raw);
  win::UniqueHandle stderr_write(write_raw);
  if (!::SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0)) {
    return win::os_error_text(win::last_error());
  }
  const win::UniqueHandle std_in = inheritable_std_handle(STD_INPUT_HANDLE);
  const win::UniqueHandle std_out = inheritable_std_handle(STD_OUTPUT_HANDLE);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = std_in.get();
  startup.hStdOutput = std_out.get();
  startup.hStdError = stderr_write.get();
  PROCESS_INFORMATION created{};
  if (!core_hooks().create_process(program.c_str(), command_buffer.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                                   &startup, &created)) {
    return win::os_error_text(win::last_error());
  }
  stderr_write.reset();  // only the core may hold the write end, so its end ends the stream

  supervisor.slot.reset();  // empty after the stop; a record still there is only released
  supervisor.slot.emplace(CoreProcess{win::UniqueHandle(created.hProcess),
                                      win::UniqueHandle(created.hThread), std::move(stderr_read)});
  std::optional<std::string> failure =
      start_output_forwarding(std::move(supervisor.slot->stderr_read));
  if (!failure) failure = start_dev_monitor();
  if (failure) {
    // A core nobody watches must not stay: end it and leave the slot empty.
    stop_core_locked(supervisor.slot);
  }
  return failure;
}

}  // namespace

std::string start_core(const rpc::StartParams& params) {
  auto fail = [](std::string text) {
    push_log(text);
    return text;
  };
  if (auto failure = check_core_path(params.path)) return fail(std::move(*failure));
  if (params.path.find('\0') != std::string::npos) {
    return fail("Failed to open file: strings passed to WinAPI cannot contain NULs");
  }
  const auto wide_path = win::to_wide(params.path);
  if (!wide_path)
    return fail("Failed to open file: " + win::os_error_text(ERROR_NO_UNICODE_TRANSLATION));

  // Others may read the file while it is checked and started, but not change, rename or
  // delete it.
  const win::UniqueHandle file(::CreateFileW(wide_path->c_str(), GENERIC_READ, FILE_SHARE_READ,
                                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
  if (!file) return fail("Failed to open file: " + win::os_error_text(win::last_error()));
  WholeFileLock file_lock;
  if (!file_lock.lock(file.get())) {
    return fail("Failed to lock file: " + win::os_error_text(win::last_error()));
  }

  std::uint32_t error = 0;
  const auto digest = hash_file(file.get(), error);
  if (!digest) return fail("Failed to calculate SHA256: " + win::os_error_text(error));
  if (*digest != EXPECTED_CORE_DIGEST) {
    return fail("The SHA256 hash of the program requesting execution is: " + *digest +
                ". The helper program only allows execution of applications with the SHA256 "
                "hash: " +
                EXPECTED_CORE_DIGEST + ".");
  }

  // The program started is the very file that was hashed, named by its open handle.
  const auto program = final_path_of(file.get(), error);
  if (!program) return fail("Failed to resolve core path: " + win::os_error_text(error));
  if (!is_local_final_path(win::from_wide(*program))) {
    return fail("core path must be on a local volume");
  }

  // The supervisor stays locked from the stop of the old core to the store of the new one, so
  // that at most one core exists at any moment and it is the one in the slot.
  CoreSupervisor& supervisor = core_supervisor();
  std::optional<std::string> failure;
  {
    std::lock_guard lock(supervisor.mutex);
    stop_core_locked(supervisor.slot);
    failure = create_supervised_core(supervisor, *program, params);
    if (failure) push_log(*failure);
  }
  // The file lock and the file are released here, after the creation attempt.
  return failure.value_or(std::string());
}

}  // namespace kest::ops
