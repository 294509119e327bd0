// Prints what configuration resolves for this executable, one "key=value" line each; the
// config_env_test copies it to different file names and runs the copies.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "service/config.hpp"

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  const auto stem = kest::service::executable_stem();
  std::string out;
  out += "stem=" + (stem ? *stem : std::string("<none>")) + "\n";
  out += "service=" + kest::service::resolve_service_name() + "\n";
  out += "pipe=" + kest::service::resolve_pipe_name() + "\n";
  out += std::string("dev=") + (kest::service::is_dev_variant() ? "1" : "0") + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
