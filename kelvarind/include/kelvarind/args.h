// The command line of kelvarind: four options, two of them with an
// environment fallback.
//
//   -c, --config CONFIG        configuration file (default: the user's
//                              kelvarin/config.toml, see kelvarin_util::paths)
//   -s, --socket SOCKET        socket path (else $KELVARIN_SOCKET)
//   -d, --data-dir DATA_DIR    data directory (else $KELVARIN_DATA_DIR)
//   -l, --log-level LOG_LEVEL  log filter (default "info")
//   -h, --help
//
// Values are taken unchanged: paths are neither checked nor made absolute,
// the log level is any text (logging.h decides what it means). An option
// given on the command line wins over its environment variable; an empty
// variable counts as unset.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace kelvarind::args {

struct Args {
  std::filesystem::path config;
  std::optional<std::filesystem::path> socket;
  std::optional<std::filesystem::path> data_dir;
  std::string log_level = "info";

  // The command definition, writing into `into` when it parses. The default
  // configuration path is computed here, once.
  static std::unique_ptr<CLI::App> command(Args& into);

  // Reads the process arguments. On a help request prints the help on
  // standard output and exits with status 0; on an error prints the message
  // and a usage line on standard error and exits with status 2.
  static Args parse(int argc, char** argv);
};

// How parsing ended when it does not yield Args: the status to exit with and
// what to print on standard output and standard error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The testable core of Args::parse. `argv` holds the program name first.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

}  // namespace kelvarind::args
