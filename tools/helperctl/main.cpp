// kest-helperctl: the command-line client of the helper.

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "common/utf.hpp"
#include "rpc/handle_message.hpp"
#include "runtime/runtime.hpp"
#include "service/auth_key.hpp"
#include "service/wiring.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include "net_verbs.hpp"
#endif

namespace {

// Printed to standard error, with status 2, when no verb is given, and to standard output, with
// status 0, for --help.
constexpr const char* kUsage = R"(usage: kest-helperctl VERB [OPTIONS]

Talks to the Kest helper service, or checks requests offline.

Verbs:
  check                 read one request document from standard input, answer it in-process
                        exactly as the service would (operations that change the system are
                        not available offline) and print the response bytes
  ping                  ask the service for the approved core digest
  logs                  print the service's recent log lines
  start PATH ARG [--home DIR]
                        start the core at PATH with the argument ARG
  stop                  stop the core
  priority NAME on|off  raise processes named NAME to above normal, or set them to normal
  stop-service          stop the service
  sign METHOD [BODY]    print a signed request document for METHOD and BODY
  send FILE             send the bytes of FILE as one raw frame and print the response

Options:
  --key-file FILE       read the shared key (hexadecimal) from FILE; otherwise the key is
                        taken from the environment variable HELPER_AUTH_KEY. The key is never
                        accepted on the command line, where every local user could read it.
  --pipe NAME           the pipe to connect to (default \\.\pipe\Kest.Helper)
  --service NAME        the service whose process must own the pipe (default KestHelperService)
  --no-server-check     do not check which process serves the pipe
  --help                show this text

Exit status: 0 when the response says ok, 1 when it does not, 2 for usage or transport errors.
)";

// Every usage or transport error leads to exit status 2.
int usage_error(const std::string& message) {
  std::cerr << "kest-helperctl: " << message << "\n";
  return 2;
}

// Loads the shared key from a file (trailing line breaks and blanks removed) or the environment.
bool load_key(const std::string& key_file) {
  // Without a key file the key comes from the environment, and this path always returns true.
  if (key_file.empty()) {
    kest::service::load_auth_key();
    return true;
  }
  std::ifstream in(key_file, std::ios::binary);
  if (!in) return false;
  std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only trailing line breaks, spaces and tabs are removed; leading whitespace stays.
  while (!hex.empty() &&
         (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ' || hex.back() == '\t')) {
    hex.pop_back();
  }
  (void)kest::service::load_auth_key_from_hex(hex);
  return true;
}

int run_check(const std::vector<std::string>& args) {
  std::string key_file;
  // Only "--key-file VALUE" is accepted; a trailing "--key-file" with no value falls to the else
  // branch as an unexpected argument.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--key-file" && i + 1 < args.size()) {
      key_file = args[++i];
    } else {
      return usage_error("check: unexpected argument '" + args[i] + "'");
    }
  }
  if (!load_key(key_file)) return usage_error("cannot read key file '" + key_file + "'");

  // Reads the whole of standard input as one request document.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Invalid UTF-8 is rejected before any runtime is created.
  if (auto bad = kest::validate_utf8(text)) {
    return usage_error("the request is not valid UTF-8: " + bad->message());
  }

  auto runtime = kest::runtime::Runtime::create(1);
  if (!runtime) return usage_error(runtime.error());
  // Uses the offline operation set, so requests that would change the system cannot run here.
  const kest::rpc::Operations ops = kest::service::make_offline_operations();
  const kest::rpc::DispatchContext ctx{ops, (*runtime)->blocking()};
  std::future<std::string> answer = asio::co_spawn(
      (*runtime)->executor(), kest::rpc::handle_message(std::move(text), ctx), asio::use_future);
  // Blocks until handle_message has finished on the runtime's executor.
  const std::string response = answer.get();
  // The response is written by its size, so any byte, NUL included, passes unchanged; this verb
  // then exits with 0.
  std::cout.write(response.data(), static_cast<std::streamsize>(response.size()));
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Protocol bytes pass through unchanged: no line-end translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Three spellings show the help.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  // check is handled on every platform; the other verbs exist only on Windows.
  if (args[0] == "check") return run_check(args);
#ifdef _WIN32
  // A negative status from run_network_verb means the verb was not one of its own, so control
  // falls through to the unknown-verb error.
  if (const int status = kest::helperctl::run_network_verb(args); status >= 0) return status;
#endif
  return usage_error("unknown verb '" + args[0] + "' (see --help)");
}
