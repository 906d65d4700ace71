/*
 * Names the decision flags and writes a DecisionWhy as one JSON object. It appends literal keys,
 * booleans and quoted strings to a single buffer in field order.
 */
#include "engine/decision.h"

#include <cstdio>

#include "x/jsonx/jsonx.h"

namespace treesync {

std::string_view ToString(DecisionFlag flag) {
  switch (flag) {
    case DecisionFlag::DecisionUploadLocal:
      return "DecisionUploadLocal";
    case DecisionFlag::DecisionCreateDirLocal:
      return "DecisionCreateDirLocal";
    case DecisionFlag::DecisionCreateDirRemote:
      return "DecisionCreateDirRemote";
    case DecisionFlag::DecisionDownloadRemote:
      return "DecisionDownloadRemote";
    case DecisionFlag::DecisionDeleteLocal:
      return "DecisionDeleteLocal";
    case DecisionFlag::DecisionDeleteRemote:
      return "DecisionDeleteRemote";
    case DecisionFlag::DecisionConflict:
      return "DecisionConflict";
    case DecisionFlag::DecisionDeleteLocalAndCreateDirLocal:
      return "DecisionDeleteLocalAndCreateDirLocal";
    case DecisionFlag::DecisionDeleteLocalAndDownloadRemote:
      return "DecisionDeleteLocalAndDownloadRemote";
  }
  // Reached only by values outside the enumerators, such as a cast from 9, which get an empty
  // name.
  return {};
}

namespace {

void appendBool(std::string& out, bool b) {
  out += b ? "true" : "false";
}

}  // namespace

std::string DecisionWhy::ToJSONString() const {
  std::string out;
  // 200 is a starting capacity for the fixed keys, the booleans and the commited name; escaped
  // etags can need more, and the string then simply grows.
  out.reserve(200 + LocalItemEtag.size() + RemoteItemEtag.size());
  out += "{\"local_item_present\":";
  appendBool(out, LocalItemPresent);
  out += ",\"local_item_dir\":";
  appendBool(out, LocalItemDir);
  out += ",\"local_item_etag\":";
  jsonx::AppendQuoted(out, LocalItemEtag, jsonx::Escape::kHTMLSafe);
  out += ",\"local_item_commited\":";
  // Quoted even when empty, so a side that was not seen gives "" instead of dropping the key.
  jsonx::AppendQuoted(out, LocalItemCommited, jsonx::Escape::kHTMLSafe);
  out += ",\"remote_item_present\":";
  appendBool(out, RemoteItemPresent);
  out += ",\"remote_item_dir\":";
  appendBool(out, RemoteItemDir);
  out += ",\"remote_item_etag\":";
  jsonx::AppendQuoted(out, RemoteItemEtag, jsonx::Escape::kHTMLSafe);
  out.push_back('}');
  return out;
}

}  // namespace treesync
