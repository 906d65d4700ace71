/*
 * Creates transactions that carry a fresh version-4 UUID, and writes their legacy JSON events. New
 * aborts when no UUID can be made. LogJSON logs straight through logx instead of the private
 * Write, so its entry has no uuid field.
 */
#include "x/transactionx/transactionx.h"

#include <cstdio>
#include <cstdlib>

#include "x/uuidx/uuidx.h"

namespace transactionx {

namespace {
// A concrete subclass whose public constructor lets make_shared reach the protected constructor of
// Transaction.
class transaction final : public Transaction {
 public:
  explicit transaction(std::string uuid) : Transaction(std::move(uuid)) {}
};
}  // namespace

std::shared_ptr<Transaction> New() {
  auto id = uuidx::NewV4();
  if (!id) {
    std::fprintf(stderr, "transaction id: %s\n", id.error().Message().c_str());
    std::abort();
  }
  return std::make_shared<transaction>(std::move(*id));
}

void Transaction::LogJSON(const nlohmann::json& value, std::source_location where) const {
  if (!logx::Enabled(logx::Level::kInfo)) return;
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the entry is still written, with empty
    // text.
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    text.clear();  // e.g. text that is not valid UTF-8
  }
  logx::Info(logx::Msg("Legacy Event", where), logx::String("event", text));
}

}  // namespace transactionx
