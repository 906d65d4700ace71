/*
 * Turns kestrow's argument list into a SyncCommand, a PathCommand or an Exit whose text is ready
 * to print. Token flags and an unknown first word are rejected before CLI11 sees the list. CLI11
 * then fills either the bound SyncCommand or the PathCommand that the four verb subcommands share.
 * The subcommand marked parsed decides what is returned, and the verb comes from the table that
 * created that subcommand.
 */
#include "app/cmd/kestrow/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <iterator>

namespace kestrow {

namespace {

// Matches the bare flags and their "=" forms but not --token-file, which neither equals "--token"
// nor begins with "--token=".
bool IsTokenFlag(const std::string& arg) {
  return arg == "--token" || arg.starts_with("--token=") || arg == "--access-token" ||
         arg.starts_with("--access-token=");
}

}  // namespace

// Compares the id character by character with a 36-character template: "-" at positions 8, 13, 18
// and 23 and a hex digit of either case everywhere else. So an upper-case UUID passes and "../etc"
// fails on length.
bool IsAccountId(std::string_view id) {
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (id.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (kShape[i] == '-' ? c != '-' : std::isxdigit(c) == 0) return false;
  }
  return true;
}

Command Parse(const std::vector<std::string>& args) {
  // Refused before parsing, so that the token is not echoed back in a usage message.
  for (const auto& a : args) {
    // Every argument is scanned, not only option positions, so a token flag after the subcommand
    // or in place of PATH is refused too.
    if (IsTokenFlag(a)) {
      return Exit{kExitUsage,
                  std::string("kestrow: the access token is never given on the command line "
                              "(it would show in the process list); use --token-file FILE or "
                              "the environment variable ") +
                      kTokenEnv + "\n"};
    }
  }

  static const char* const kCommands[] = {"sync", "status", "pin", "unpin", "hydrate"};
  // Only a first word without a leading dash is checked, so "--help" still reaches CLI11; an
  // unknown word gets a message that names it.
  if (!args.empty() && !args[0].starts_with("-") &&
      std::find(std::begin(kCommands), std::end(kCommands), args[0]) == std::end(kCommands)) {
    return Exit{kExitUsage, "kestrow: unknown command '" + args[0] +
                                "' (commands: sync, status, pin, unpin, hydrate)\n"};
  }

  CLI::App app{
      "Vantoro Kestrow command-line client: synchronises one user's drive with a "
      "local folder, and works on placeholders in a sync root."};
  app.name("kestrow");
  // Options start with dashes on every system: "/drive/file" is a path, not an option.
  app.allow_windows_style_options(false);
  // Exactly one subcommand is required, so an empty list ends as a ParseError with the program's
  // usage hint.
  app.require_subcommand(1);

  SyncCommand sync;
  auto* syncCmd = app.add_subcommand(
      "sync",
      "Run the synchronisation of one user until Ctrl-C (or, with --once, until the "
      "first complete synchronisation)");
  syncCmd->add_option("--server", sync.server, "Storage server, HOST[:PORT]")->required();
  syncCmd->add_option("--ca-file", sync.caFile,
                      "PEM file of the certificate authority to trust instead of the system's");
  syncCmd->add_option("--token-file", sync.tokenFile,
                      std::string("File holding the access token (default: the environment "
                                  "variable ") +
                          kTokenEnv + ")");
  syncCmd->add_option("--user", sync.user, "Account id of the user (a UUID)")
      ->required()
      ->check(CLI::Validator(
          [](const std::string& id) -> std::string {
            // A CLI11 validator reports success with an empty string; a non-empty one becomes part
            // of the usage error.
            return IsAccountId(id) ? "" : "the account id is a UUID (8-4-4-4-12 hex digits)";
          },
          "UUID", "account id"));
  syncCmd->add_option("--folder", sync.folder,
                      "Sync root folder (default: $HOME/Vantoro-Drive/ACCOUNT_ID)");
  syncCmd->add_flag("--once", sync.once,
                    "Exit after the first complete synchronisation instead of watching");
  syncCmd->add_flag("--debug", sync.debug, "Log at debug level");

  PathCommand pathCmd;
  struct VerbInfo {
    const char* name;
    PathCommand::Verb verb;
    const char* help;
  };
  const VerbInfo verbs[] = {
      {"status", PathCommand::Verb::Status,
       "Show whether PATH is a placeholder, pinned, in sync and its bytes on disk; for a sync "
       "root also the state of its running synchronisation"},
      {"pin", PathCommand::Verb::Pin, "Keep PATH (and everything below it) on this device"},
      {"unpin", PathCommand::Verb::Unpin, "Let PATH's data be freed again"},
      {"hydrate", PathCommand::Verb::Hydrate, "Bring PATH's data onto this device now"},
  };
  std::vector<std::pair<CLI::App*, PathCommand::Verb>> verbCmds;
  for (const auto& v : verbs) {
    auto* cmd = app.add_subcommand(v.name, v.help);
    // All four verbs bind PATH to the same pathCmd.path, which is harmless because only one
    // subcommand is parsed.
    cmd->add_option("PATH", pathCmd.path, "A file or folder in a sync root")->required();
    verbCmds.emplace_back(cmd, v.verb);
  }

  // CLI11's vector overload of parse consumes arguments from the back, so the list is handed over
  // reversed to keep its order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Exit{kExitOk, app.help()};
  } catch (const CLI::CallForAllHelp&) {
    return Exit{kExitOk, app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::ParseError& e) {
    std::string text = "kestrow: " + std::string(e.what()) + "\n";
    // The help of the subcommand that was being parsed, else the program's.
    const CLI::App* shown = &app;
    // get_subcommands yields the subcommands parsed so far, and the last one is taken. With none,
    // the hint names the program alone, e.g. "Run 'kestrow --help' for usage."
    for (const auto* sub : app.get_subcommands()) shown = sub;
    text += "Run '" + std::string(shown == &app ? "kestrow" : "kestrow " + shown->get_name()) +
            " --help' for usage.\n";
    return Exit{kExitUsage, text};
  }
  if (syncCmd->parsed()) return sync;
  for (const auto& [cmd, verb] : verbCmds) {
    if (cmd->parsed()) {
      pathCmd.verb = verb;
      return pathCmd;
    }
  }
  return Exit{kExitUsage, "kestrow: a command is needed\n"};
}

}  // namespace kestrow
