// The command line of `kestrow`, the headless client:
//
//   kestrow sync --server HOST[:PORT] --ca-file PEM --token-file FILE --user ACCOUNT_ID
//                [--folder DIR] [--once] [--debug]
//   kestrow status|pin|unpin|hydrate PATH
//
// The access token is never an argument (arguments show in the process list): it comes from
// --token-file or, without it, from the environment variable KESTROW_TOKEN.
//
// Parse turns the arguments into a Command or a usage error whose text is ready to print; help
// requests give the help text with exit code 0. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrow {

// The environment variable that may hold the access token.
inline constexpr const char* kTokenEnv = "KESTROW_TOKEN";

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct SyncCommand {
  std::string server{};     // host[:port]
  std::string caFile{};     // empty: the system's trust store
  std::string tokenFile{};  // empty: the environment
  std::string user{};       // the account id
  std::string folder{};     // empty: the default sync root below HOME
  bool once = false;
  bool debug = false;
};

// status, pin, unpin or hydrate of one path in a sync root.
struct PathCommand {
  enum class Verb { Status, Pin, Unpin, Hydrate };
  Verb verb = Verb::Status;
  std::string path{};
};

// What Parse found when there is nothing to run: text for the user and the exit code.
struct Exit {
  int code = kExitUsage;
  std::string text{};  // goes to standard error for usage errors, standard output for help
};

using Command = std::variant<SyncCommand, PathCommand, Exit>;

Command Parse(const std::vector<std::string>& args);

// Whether id has the form of an account id: a UUID in its 8-4-4-4-12 hexadecimal text form. It
// names the user's folders and the file manager's entries, so nothing else is accepted.
bool IsAccountId(std::string_view id);

}  // namespace kestrow
