#include "engine/decision.h"

#include <cstdio>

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
  return {};
}

namespace {

// Appends s as a JSON string literal. Etags and paths come from outside, so every character
// that JSON does not allow raw is escaped; bytes >= 0x80 pass through as they are (UTF-8).
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void appendBool(std::string& out, bool b) {
  out += b ? "true" : "false";
}

}  // namespace

std::string DecisionWhy::ToJSONString() const {
  std::string out;
  out.reserve(200 + LocalItemEtag.size() + RemoteItemEtag.size());
  out += "{\"local_item_present\":";
  appendBool(out, LocalItemPresent);
  out += ",\"local_item_dir\":";
  appendBool(out, LocalItemDir);
  out += ",\"local_item_etag\":";
  appendJSONString(out, LocalItemEtag);
  out += ",\"local_item_commited\":";
  appendJSONString(out, LocalItemCommited);
  out += ",\"remote_item_present\":";
  appendBool(out, RemoteItemPresent);
  out += ",\"remote_item_dir\":";
  appendBool(out, RemoteItemDir);
  out += ",\"remote_item_etag\":";
  appendJSONString(out, RemoteItemEtag);
  out.push_back('}');
  return out;
}

}  // namespace treesync
