/*
 * Parses the daemon's command line with CLI11 into Args. The config path defaults to the user's
 * config file, the socket and data-directory overrides may also come from KELVARIN_SOCKET and
 * KELVARIN_DATA_DIR, and a log level can be given. Args::command builds the parser: the optional
 * values land in shared text buffers and are copied into Args by a final callback only when their
 * option was seen. parse_args turns help and parse errors into a ParseExit instead of exiting, and
 * Args::parse prints that ParseExit and ends the process.
 */
#include "kelvarind/args.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "kelvarin_util/paths.h"

namespace kelvarind::args {

namespace {

constexpr const char* kAbout = "Policy enforcement service for child-focused computing";
constexpr const char* kUsage = "Usage: kelvarind [OPTIONS]";

// Options whose value is optional in Args are read into a text first; an
// option that got no value from either the command line or the environment
// stays absent.
struct OptionalTexts {
  std::string socket;
  std::string data_dir;
};

// The Option pointers come back through out-parameters so the final callback can ask whether each
// option received a value.
std::unique_ptr<CLI::App> build(Args& into, OptionalTexts& texts, CLI::Option*& socket,
                                CLI::Option*& data_dir) {
  auto app = std::make_unique<CLI::App>(kAbout, "kelvarind");
  app->set_help_flag("-h,--help", "Print help");
  // Set before add_option so the default remains when -c is not given.
  into.config = kelvarin_util::paths::default_config_path();
  app->add_option("-c,--config", into.config,
                  "Configuration file path (default: ~/.config/kelvarin/config.toml)")
      ->type_name("CONFIG");
  socket = app->add_option("-s,--socket", texts.socket,
                           "Socket path override (or set KELVARIN_SOCKET env var)")
               ->type_name("SOCKET")
               ->envname("KELVARIN_SOCKET");
  data_dir = app->add_option("-d,--data-dir", texts.data_dir,
                             "Data directory override (or set KELVARIN_DATA_DIR env var)")
                 ->type_name("DATA_DIR")
                 ->envname("KELVARIN_DATA_DIR");
  app->add_option("-l,--log-level", into.log_level, "Log level")->type_name("LOG_LEVEL");
  return app;
}

}  // namespace

std::unique_ptr<CLI::App> Args::command(Args& into) {
  // Kept alive with the app: the optional options write into these.
  auto texts = std::make_shared<OptionalTexts>();
  CLI::Option* socket = nullptr;
  CLI::Option* data_dir = nullptr;
  auto app = build(into, *texts, socket, data_dir);
  // Runs only after a successful parse. It captures `into` by reference, so the Args passed to
  // command must outlive the parse.
  app->final_callback([texts, socket, data_dir, &into] {
    if (socket->count() > 0) into.socket = texts->socket;
    if (data_dir->count() > 0) into.data_dir = texts->data_dir;
  });
  return app;
}

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  Args args;
  auto app = Args::command(args);
  // CLI11 wants the arguments without the program name, last one first.
  std::vector<std::string> rest(argv.rbegin(), argv.rend());
  // After the reversal the program name is at the back; an empty argv simply parses as no
  // arguments.
  if (!rest.empty()) rest.pop_back();
  try {
    app->parse(rest);
  } catch (const CLI::CallForHelp&) {
    // Help goes to stdout with status 0, and nothing goes to stderr.
    return ParseExit{0, app->help(), {}};
  } catch (const CLI::ParseError& e) {
    // For example, an unknown option gives status 2 and a stderr text of "error: " plus CLI11's
    // message, the usage line and a hint to try --help.
    std::string err = std::string("error: ") + e.what() + "\n\n" + kUsage +
                      "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, {}, std::move(err)};
  }
  return args;
}

Args Args::parse(int argc, char** argv) {
  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);
  const auto& exit_with = std::get<ParseExit>(parsed);
  // Both streams are written; for each ParseExit built in parse_args one of the two texts is
  // empty.
  std::fputs(exit_with.out.c_str(), stdout);
  std::fputs(exit_with.err.c_str(), stderr);
  std::fflush(stdout);
  // Does not return: Args::parse hands back an Args only when parsing succeeded.
  std::exit(exit_with.status);
}

}  // namespace kelvarind::args
