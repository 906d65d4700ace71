#include "app/internal/controller/user/remotefs/cache.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/internal/api/timefmt.h"

namespace remotefs {
namespace {

using json = nlohmann::json;

// ---- writing ---------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  }
  return n;
}

// A JSON string that HTML-safe readers can embed: <, > and & as \u003c, \u003e and \u0026, the
// line and paragraph separators escaped, bytes that are not UTF-8 replaced by U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      appendUnicodeEscape(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) & 1u));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void appendTime(std::string& out, api::Time t) {
  out += '"';
  out += api::FormatRFC3339(api::Nanos(t));
  out += '"';
}

void appendOptTime(std::string& out, const std::optional<api::Time>& t) {
  if (t) {
    appendTime(out, *t);
  } else {
    out += "null";
  }
}

void appendBool(std::string& out, bool b) {
  out += b ? "true" : "false";
}

void appendChild(std::string& out, const api::FolderChild& c) {
  out += "{\"name\":";
  appendString(out, c.Name);
  out += ",\"type\":";
  appendString(out, c.Type);
  out += ",\"createdAt\":";
  appendTime(out, c.CreatedAt);
  out += ",\"modifiedAt\":";
  appendTime(out, c.ModifiedAt);
  out += ",\"deletedAt\":";
  appendOptTime(out, c.DeletedAt);
  out += ",\"readOnly\":";
  appendBool(out, c.ReadOnly);
  out += ",\"shared\":";
  appendBool(out, c.Shared);
  out += ",\"oldPath\":";
  appendString(out, c.OldPath);
  out += ",\"size\":";
  if (c.Size) {
    out += std::to_string(*c.Size);
  } else {
    out += "null";
  }
  out += ",\"etag\":";
  if (c.Etag) {
    appendString(out, *c.Etag);
  } else {
    out += "null";
  }
  out += ",\"id\":";
  if (c.ID) {
    appendString(out, *c.ID);
  } else {
    out += "null";
  }
  out += '}';
}

void appendFolder(std::string& out, const api::Folder& f) {
  out += "{\"name\":";
  appendString(out, f.Name);
  out += ",\"owner\":";
  appendString(out, f.Owner);
  out += ",\"type\":";
  appendString(out, f.Type);
  out += ",\"createdAt\":";
  appendOptTime(out, f.CreatedAt);
  out += ",\"modifiedAt\":";
  appendOptTime(out, f.ModifiedAt);
  out += ",\"deletedAt\":";
  appendOptTime(out, f.DeletedAt);
  out += ",\"oldPath\":";
  appendString(out, f.OldPath);
  out += ",\"shared\":";
  appendBool(out, f.Shared);
  out += ",\"readOnly\":";
  appendBool(out, f.ReadOnly);
  out += ",\"syncLastModified\":";
  appendTime(out, f.SyncLastModified);
  out += ",\"children\":[";
  bool first = true;
  for (const auto& c : f.Children) {
    if (!first) out += ',';
    first = false;
    appendChild(out, c);
  }
  out += "]}";
}

void appendNode(std::string& out, const cacheObject& node) {
  out += "{\"Folder\":";
  if (node.Folder) {
    appendFolder(out, *node.Folder);
  } else {
    out += "null";
  }
  out += ",\"Children\":{";
  bool first = true;
  for (const auto& [name, child] : node.Children) {
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ':';
    if (child) {
      appendNode(out, *child);
    } else {
      out += "null";
    }
  }
  out += "}}";
}

// ---- reading ---------------------------------------------------------------------------------

errorx::Error typeError(std::string_view key, std::string_view want) {
  return errorx::New("member \"" + std::string(key) + "\": expected " + std::string(want));
}

// A member that is missing or null keeps its zero value; one of another type is an error.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

errorx::Result<void> getString(const json& j, const char* key, std::string* out) {
  const json* m = member(j, key);
  if (!m) return {};
  if (!m->is_string()) return errorx::Fail(typeError(key, "string"));
  *out = m->get_ref<const std::string&>();
  return {};
}

errorx::Result<void> getOptString(const json& j, const char* key, std::optional<std::string>* out) {
  const json* m = member(j, key);
  if (!m) return {};
  if (!m->is_string()) return errorx::Fail(typeError(key, "string"));
  *out = m->get_ref<const std::string&>();
  return {};
}

errorx::Result<void> getBool(const json& j, const char* key, bool* out) {
  const json* m = member(j, key);
  if (!m) return {};
  if (!m->is_boolean()) return errorx::Fail(typeError(key, "boolean"));
  *out = m->get<bool>();
  return {};
}

errorx::Result<void> getOptSize(const json& j, const char* key, std::optional<std::uint64_t>* out) {
  const json* m = member(j, key);
  if (!m) return {};
  if (!m->is_number_unsigned()) return errorx::Fail(typeError(key, "unsigned integer"));
  *out = m->get<std::uint64_t>();
  return {};
}

errorx::Result<void> getOptTime(const json& j, const char* key, std::optional<api::Time>* out) {
  const json* m = member(j, key);
  if (!m) return {};
  if (!m->is_string()) return errorx::Fail(typeError(key, "time text"));
  auto t = api::ParseRFC3339(m->get_ref<const std::string&>());
  if (!t) return errorx::Fail(errorx::Wrap("member \"" + std::string(key) + "\"", t.error()));
  *out = std::chrono::floor<std::chrono::milliseconds>(*t);
  return {};
}

errorx::Result<void> getTime(const json& j, const char* key, api::Time* out) {
  std::optional<api::Time> t;
  ERRORX_TRY(getOptTime(j, key, &t));
  if (t) *out = *t;
  return {};
}

errorx::Result<api::FolderChild> decodeChild(const json& j) {
  if (!j.is_object()) return errorx::Fail(typeError("children", "objects"));
  api::FolderChild c;
  ERRORX_TRY(getString(j, "name", &c.Name));
  ERRORX_TRY(getString(j, "type", &c.Type));
  ERRORX_TRY(getTime(j, "createdAt", &c.CreatedAt));
  ERRORX_TRY(getTime(j, "modifiedAt", &c.ModifiedAt));
  ERRORX_TRY(getOptTime(j, "deletedAt", &c.DeletedAt));
  ERRORX_TRY(getBool(j, "readOnly", &c.ReadOnly));
  ERRORX_TRY(getBool(j, "shared", &c.Shared));
  ERRORX_TRY(getString(j, "oldPath", &c.OldPath));
  ERRORX_TRY(getOptSize(j, "size", &c.Size));
  ERRORX_TRY(getOptString(j, "etag", &c.Etag));
  ERRORX_TRY(getOptString(j, "id", &c.ID));
  if (!validLocalName(c.GetLocalName())) {
    return errorx::Fail(errorx::New("invalid local name in a listing: " + c.GetLocalName()));
  }
  return c;
}

errorx::Result<std::shared_ptr<const api::Folder>> decodeFolder(const json& j) {
  if (!j.is_object()) return errorx::Fail(typeError("Folder", "object"));
  auto f = std::make_shared<api::Folder>();
  ERRORX_TRY(getString(j, "name", &f->Name));
  ERRORX_TRY(getString(j, "owner", &f->Owner));
  ERRORX_TRY(getString(j, "type", &f->Type));
  ERRORX_TRY(getOptTime(j, "createdAt", &f->CreatedAt));
  ERRORX_TRY(getOptTime(j, "modifiedAt", &f->ModifiedAt));
  ERRORX_TRY(getOptTime(j, "deletedAt", &f->DeletedAt));
  ERRORX_TRY(getString(j, "oldPath", &f->OldPath));
  ERRORX_TRY(getBool(j, "shared", &f->Shared));
  ERRORX_TRY(getBool(j, "readOnly", &f->ReadOnly));
  ERRORX_TRY(getTime(j, "syncLastModified", &f->SyncLastModified));
  if (const json* children = member(j, "children")) {
    if (!children->is_array()) return errorx::Fail(typeError("children", "array"));
    f->Children.reserve(children->size());
    for (const auto& c : *children) {
      auto child = decodeChild(c);
      if (!child) return errorx::Fail(child.error());
      f->Children.push_back(std::move(*child));
    }
  }
  return std::shared_ptr<const api::Folder>(std::move(f));
}

errorx::Result<cacheNode> decodeNode(const json& j) {
  if (!j.is_object()) return errorx::Fail(typeError("Root", "object"));
  auto node = std::make_shared<cacheObject>();
  if (const json* folder = member(j, "Folder")) {
    auto f = decodeFolder(*folder);
    if (!f) return errorx::Fail(f.error());
    node->Folder = std::move(*f);
  }
  if (const json* children = member(j, "Children")) {
    if (!children->is_object()) return errorx::Fail(typeError("Children", "object"));
    for (const auto& [name, value] : children->items()) {
      if (!validLocalName(name)) {
        return errorx::Fail(errorx::New("invalid folder name in the tree: " + name));
      }
      if (value.is_null()) continue;
      auto child = decodeNode(value);
      if (!child) return errorx::Fail(child.error());
      node->Children.emplace(name, std::move(*child));
    }
  }
  return node;
}

bool isWindowsDeviceName(std::string_view name) {
  // The part before the first dot, without trailing blanks, is what Windows compares.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto d : kPlain) {
    if (upper == d) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

const cacheObject* getCacheItem(const cacheObject* start, std::string_view path) {
  const cacheObject* node = start;
  if (!node) return nullptr;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view element = path.substr(pos, next - pos);
    if (element.empty()) return node;
    auto it = node->Children.find(element);
    if (it == node->Children.end() || !it->second) return nullptr;
    node = it->second.get();
    pos = next + 1;
  }
  return node;
}

bool validLocalName(std::string_view name, filepathx::Style rules) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (rules != filepathx::Style::kWindows) return true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isWindowsDeviceName(name);
}

std::string encodeCache(const cacheObject* root) {
  std::string out = "{\"Root\":";
  if (root) {
    appendNode(out, *root);
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

errorx::Result<cacheNode> decodeCache(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return errorx::Fail(errorx::New("invalid JSON"));
  if (!doc.is_object()) return errorx::Fail(typeError("top level", "object"));
  const json* root = member(doc, "Root");
  if (!root) return cacheNode{};
  return decodeNode(*root);
}

void changedList::add(const std::string& path) {
  // Look the path up, then each folder above it, by whole elements.
  if (index_.contains(path) || index_.contains("/")) return;
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (index_.contains(path.substr(0, slash))) return;
  }
  paths_.push_back(path);
  index_.insert(path);
}

}  // namespace remotefs
