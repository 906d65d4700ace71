/*
 * Keeps each Error as a shared, immutable node holding a full message, a cause and an identity.
 * New and Sentinel give a node its own address as identity, and Wrap links a cause under newly
 * composed text. WrapAs copies outer's identity so the result counts as outer for Is. Is follows
 * Unwrap down the cause chain and compares identities, never text.
 */
#include "x/errorx/errorx.h"

namespace errorx {

struct Error::Node {
  std::string message;  // the full text, causes included
  Error cause;
  const void* identity;  // the node whose identity Is compares; itself unless made by WrapAs
};

namespace {
// A static string, so Message can return a reference even for no error.
const std::string kNoError = "<nil>";
}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : kNoError; }

Error Error::Unwrap() const { return node_ ? node_->cause : Error{}; }

Error New(std::string message) {
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(message);
  // Copies of an Error share this node, so they keep the same identity.
  node->identity = node.get();
  return Error(std::move(node));
}

Error Sentinel(std::string message) { return New(std::move(message)); }

Error Wrap(std::string_view format, Error cause) {
  std::string text;
  // Only the first "%w" is replaced by the cause's text.
  const auto mark = format.find("%w");
  if (mark != std::string_view::npos) {
    text.append(format.substr(0, mark));
    if (cause) text.append(cause.Message());
    text.append(format.substr(mark + 2));
  } else {
    text.append(format);
    if (cause) {
      text.append(": ");
      text.append(cause.Message());
    }
  }
  auto node = std::make_shared<Error::Node>();
  node->message = std::move(text);
  node->cause = std::move(cause);
  node->identity = node.get();
  return Error(std::move(node));
}

Error WrapAs(Error outer, Error cause) {
  // With no outer, the cause is returned unchanged.
  if (!outer) return cause;
  auto node = std::make_shared<Error::Node>();
  node->message = outer.Message();
  if (cause) node->message += ": " + cause.Message();
  // If outer was itself made by WrapAs, its inherited identity is what gets copied.
  node->identity = outer.node_->identity;
  node->cause = std::move(cause);
  return Error(std::move(node));
}

const void* Identity(const Error& err) { return err.node_ ? err.node_->identity : nullptr; }

bool Is(const Error& err, const Error& target) {
  const void* want = Identity(target);
  if (want == nullptr) return false;
  // A WrapAs node also keeps its cause, so both the outer sentinel and the cause match.
  for (Error e = err; e; e = e.Unwrap()) {
    if (Identity(e) == want) return true;
  }
  return false;
}

}  // namespace errorx
