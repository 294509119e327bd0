// The test core: a stand-in for the real core program that the helper's tests verify, start
// and stop. Its one argument chooses what it does, as steps separated by ',':
//   emit:NAME   write a fixed byte sequence NAME (below) to standard error
//   sleep:MS    sleep MS milliseconds ("sleep" alone sleeps until it is stopped)
//   exit:N      exit with code N
//   crash       end with status 0xC0000005 the way a crash reports it (without crashing)
//   report:TAG  write the argument and environment to testcore-reports\TAG.txt beside this
//               program (TAG: 1 to 32 letters, digits, '-' or '_'); the rest of the argument
//               after TAG is not read as steps
// Any other argument ends it with exit code 2. Reports go only into the fixed folder beside
// the program; nothing in the argument can name a path.

#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void write_stderr(std::string_view bytes) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    bytes.remove_prefix(written);
  }
}

std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The fixed outputs that "emit:NAME" writes.
bool emit(std::string_view name) {
  if (name == "abc") {
    write_stderr("a\r\nb\nc");
  } else if (name == "mixed") {
    // CR LF, bare LF, an empty line, a non-ASCII line, a final line without line feed.
    write_stderr("crlf\r\nlf\n\n\xC3\xA4\xE2\x82\xAC\nlast");
  } else if (name == "badutf8") {
    write_stderr("first\nsecond\nthird \xFF\xFE bad\nfourth\n");
  } else if (name == "long") {
    // A 70,000-byte line whose 65,536-byte cut falls inside a three-byte character.
    std::string line(65535, 'x');
    line += "\xE2\x82\xAC";
    line.append(70000 - line.size(), 'y');
    write_stderr(line + "\r\nafter long\n");
  } else {
    return false;
  }
  return true;
}

bool valid_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 32) return false;
  for (char c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::wstring reports_dir() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  path.resize(path.find_last_of(L"\\/") + 1);
  return path + L"testcore-reports";
}

std::string variable(const wchar_t* name) {
  ::SetLastError(0);
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "absent" : "set:";
  }
  std::wstring value(n, L'\0');
  const DWORD len = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(len);
  return "set:" + to_utf8(value);
}

int report(std::string_view tag, int argc, const std::string& arg) {
  if (!valid_tag(tag)) return 2;
  const std::wstring dir = reports_dir();
  ::CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring file = dir + L"\\" + std::wstring(tag.begin(), tag.end()) + L".txt";
  std::string text = "argc=" + std::to_string(argc) + "\n";
  text += "arg=" + arg + "\n";
  text += "SAFE_PATHS=" + variable(L"SAFE_PATHS") + "\n";
  text += std::string("HELPER_AUTH_KEY=") +
          (variable(L"HELPER_AUTH_KEY") == "absent" ? "absent" : "present") + "\n";
  text += "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(h);
  return ok ? 0 : 4;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  const std::string arg = to_utf8(argv[1]);
  ::LocalFree(argv);

  std::string_view rest = arg;
  while (!rest.empty()) {
    if (rest.substr(0, 7) == "report:") {
      const std::string_view tail = rest.substr(7);
      return report(tail.substr(0, tail.find(' ')), argc - 1, arg);
    }
    const std::size_t comma = rest.find(',');
    const std::string_view step = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (step.substr(0, 5) == "emit:") {
      if (!emit(step.substr(5))) return 2;
    } else if (step == "sleep") {
      ::Sleep(INFINITE);
    } else if (step.substr(0, 6) == "sleep:") {
      ::Sleep(static_cast<DWORD>(std::strtoul(std::string(step.substr(6)).c_str(), nullptr, 10)));
    } else if (step.substr(0, 5) == "exit:") {
      ::ExitProcess(
          static_cast<UINT>(std::strtoul(std::string(step.substr(5)).c_str(), nullptr, 10)));
    } else if (step == "crash") {
      ::ExitProcess(0xC0000005u);
    } else {
      return 2;
    }
  }
  return 0;
}
