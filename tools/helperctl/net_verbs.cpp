/*
 * Implements the command-line verbs that reach the helper service over a named pipe.
 * run_network_verb first checks the verb and runs parse. "send" passes a file's bytes through
 * unchanged. The other verbs map to a method name and body, load the shared key with load_key, and
 * then either print a signed request ("sign") or call the service and print its reply. Exit status
 * is 0 for an ok reply, 1 for a non-ok reply and 2 for any local or usage failure.
 */
#include "net_verbs.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/helper_client.hpp"
#include "client/pipe_client.hpp"
#include "crypto/secret_bytes.hpp"
#include "service/auth_key.hpp"
#include "service/config.hpp"

namespace kest::helperctl {

namespace {

// Every local failure maps to 2, so callers can tell it apart from 1, a non-ok service reply.
int fail(const std::string& message) {
  std::cerr << "kest-helperctl: " << message << "\n";
  return 2;
}

// home is only ever filled for "start", and an empty key_file makes load_key fall back to
// service::load_auth_key.
struct Options {
  std::vector<std::string> positional;
  std::optional<std::string> home;
  std::string key_file;
  client::PipeOptions pipe;
};

// Splits the verb's arguments into positional ones and options; nothing on a usage error.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
  Options o;
  // Defaults are set before the loop so that --pipe and --service can override them.
  o.pipe.pipe_name = std::string(service::DEFAULT_PIPE_NAME);
  o.pipe.expected_service = std::string(service::DEFAULT_SERVICE_NAME);
  bool no_server_check = false;
  // The loop starts at 1 because args[0] is the verb. An option given last has no value and falls
  // to the "--" branch: "ping --pipe" yields "ping: unknown or incomplete option '--pipe'".
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--pipe" && has_value) {
      o.pipe.pipe_name = args[++i];
    } else if (a == "--service" && has_value) {
      o.pipe.expected_service = args[++i];
    } else if (a == "--no-server-check") {
      no_server_check = true;
    } else if (a == "--key-file" && has_value) {
      o.key_file = args[++i];
    } else if (a == "--home" && has_value && args[0] == "start") {
      o.home = args[++i];
    } else if (a.rfind("--", 0) == 0) {
      error = args[0] + ": unknown or incomplete option '" + a + "'";
      return std::nullopt;
    } else {
      o.positional.push_back(a);
    }
  }
  // This is applied after the loop, so --no-server-check wins whether it comes before or after
  // --service.
  if (no_server_check) o.pipe.expected_service.reset();
  return o;
}

// The shared key from --key-file or HELPER_AUTH_KEY; nothing (with a message) when absent.
std::optional<crypto::SecretBytes> load_key(const std::string& key_file, std::string& error) {
  if (key_file.empty()) {
    service::load_auth_key();
  } else {
    std::ifstream in(key_file, std::ios::binary);
    if (!in) {
      error = "cannot read key file '" + key_file + "'";
      return std::nullopt;
    }
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trailing spaces, tabs and newlines, such as the file's final newline, are trimmed before the
    // text is parsed as hex.
    while (!hex.empty() && std::string_view(" \t\r\n").find(hex.back()) != std::string::npos) {
      hex.pop_back();
    }
    (void)service::load_auth_key_from_hex(hex);
  }
  // Both branches store the key centrally, and it is read back here. The loaders' results are
  // ignored, so an empty copy is what signals failure.
  auto key = service::auth_key().copy();
  if (!key) error = "no usable key: set HELPER_AUTH_KEY or pass --key-file FILE";
  return key;
}

int print_response(const Result<client::ClientResponse, client::ClientError>& response) {
  if (!response) return fail(response.error().message);
  std::cout << response->text << "\n";
  std::cout.flush();
  return response->ok ? 0 : 1;
}

}  // namespace

int run_network_verb(const std::vector<std::string>& args) {
  static const std::set<std::string> verbs = {"ping",     "logs",         "start", "stop",
                                              "priority", "stop-service", "sign",  "send"};
  // -1 means args[0] is not a network verb, and it is returned before any option parsing.
  if (args.empty() || !verbs.contains(args[0])) return -1;
  const std::string& verb = args[0];
  std::string error;
  auto options = parse(args, error);
  if (!options) return fail(error);
  const auto& pos = options->positional;

  // "send" needs no key. The raw answer is printed before decoding, so it still appears when
  // decoding fails.
  if (verb == "send") {
    if (pos.size() != 1) return fail("usage: send FILE");
    std::ifstream in(pos[0], std::ios::binary);
    if (!in) return fail("cannot read '" + pos[0] + "'");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto answer = client::exchange_frame(options->pipe, bytes);
    if (!answer) return fail(answer.error().message);
    std::cout << *answer << "\n";
    std::cout.flush();
    auto decoded = client::decode_response(*answer);
    if (!decoded) return fail(decoded.error().message);
    return decoded->ok ? 0 : 1;
  }

  std::string method;
  std::string body;
  if (verb == "ping" || verb == "logs" || verb == "stop" || verb == "stop-service") {
    if (!pos.empty()) return fail(verb + " takes no arguments");
    method = verb == "ping"   ? "helper.ping"
             : verb == "logs" ? "helper.logs"
             : verb == "stop" ? "core.stop"
                              : "helper.stop_service";
  } else if (verb == "start") {
    if (pos.size() != 2) return fail("usage: start PATH ARG [--home DIR]");
    method = "core.start";
    body = client::start_body(pos[0], pos[1], options->home);
  } else if (verb == "priority") {
    if (pos.size() != 2 || (pos[1] != "on" && pos[1] != "off")) {
      return fail("usage: priority NAME on|off");
    }
    method = "process.set_priority";
    body = client::priority_body(pos[0], pos[1] == "on");
  } else {  // sign
    if (pos.empty() || pos.size() > 2) return fail("usage: sign METHOD [BODY]");
    method = pos[0];
    body = pos.size() == 2 ? pos[1] : "";
  }

  // The key is loaded only after the arguments are validated, so usage errors never demand a key.
  auto key = load_key(options->key_file, error);
  if (!key) return fail(error);
  if (verb == "sign") {
    // The request uses id "1" and the current timestamp. It is only printed, never sent, so this
    // path always exits 0.
    std::cout << client::signed_request(key->bytes(), "1", method, body,
                                        client::current_timestamp())
              << "\n";
    return 0;
  }
  return print_response(client::call(options->pipe, key->bytes(), method, body));
}

}  // namespace kest::helperctl
