/*
 * Wire-format helpers of the file API client: path cleaning and percent-escaping for request URLs,
 * Range header text, small JSON request payloads, filename escaping for form-data headers, and
 * decoding of metadata responses. decodeMetadata parses the body once and reads "type" to choose
 * between a plain item and a folder. DecodeItem fills the common fields and DecodeChild fills each
 * child, both through the Get helpers, which leave a missing or null member at its current value
 * and fail on a member of another type. Times pass through ParseRFC3339 and are kept to the
 * millisecond.
 */
#include "app/internal/api/wire.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "app/internal/api/timefmt.h"

namespace api {
namespace {

using json = nlohmann::json;

constexpr char kHex[] = "0123456789ABCDEF";

// These bytes stay as they are inside a path segment; escapePath also keeps '/' and
// percent-encodes every other byte. isalnum receives an unsigned char, which keeps bytes above
// 0x7f in its accepted range.
bool KeepInSegment(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

errorx::Error DecodeError(std::string_view key, std::string_view want) {
  return errorx::New("error decoding member \"" + std::string(key) + "\": expected " +
                     std::string(want));
}

// Members that are missing or null keep their zero value; a member of another type is an error.
errorx::Result<void> GetString(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return errorx::Fail(DecodeError(key, "string"));
  *out = it->get<std::string>();
  return {};
}

errorx::Result<void> GetOptString(const json& j, const char* key, std::optional<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return errorx::Fail(DecodeError(key, "string"));
  *out = it->get<std::string>();
  return {};
}

errorx::Result<void> GetBool(const json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return errorx::Fail(DecodeError(key, "boolean"));
  *out = it->get<bool>();
  return {};
}

errorx::Result<void> GetOptSize(const json& j, const char* key, std::optional<std::uint64_t>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // nlohmann::json stores non-negative integer literals as unsigned, so a negative number or one
  // with a fraction is refused here.
  if (!it->is_number_unsigned()) return errorx::Fail(DecodeError(key, "unsigned integer"));
  *out = it->get<std::uint64_t>();
  return {};
}

errorx::Result<void> GetOptTime(const json& j, const char* key, std::optional<Time>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return errorx::Fail(DecodeError(key, "time text"));
  // The instant is then cut to whole milliseconds, so a fraction of ".1239" is stored as 123 ms; a
  // parse failure is wrapped with the member's name.
  auto t = ParseRFC3339(it->get_ref<const std::string&>());
  if (!t)
    return errorx::Fail(
        errorx::Wrap("error decoding member \"" + std::string(key) + "\"", t.error()));
  *out = t->ToMillis();
  return {};
}

errorx::Result<void> GetTime(const json& j, const char* key, Time* out) {
  std::optional<Time> t;
  ERRORX_TRY(GetOptTime(j, key, &t));
  // A missing or null member leaves *out as it was, because GetOptTime then leaves t empty.
  if (t) *out = *t;
  return {};
}

// Used for both files and folders, a Folder being passed as its FileSystemItem part. The first
// failing member stops decoding, and members already read stay filled.
errorx::Result<void> DecodeItem(const json& j, FileSystemItem* item) {
  ERRORX_TRY(GetString(j, "name", &item->Name));
  ERRORX_TRY(GetString(j, "owner", &item->Owner));
  ERRORX_TRY(GetString(j, "type", &item->Type));
  ERRORX_TRY(GetOptTime(j, "createdAt", &item->CreatedAt));
  ERRORX_TRY(GetOptTime(j, "modifiedAt", &item->ModifiedAt));
  ERRORX_TRY(GetOptTime(j, "deletedAt", &item->DeletedAt));
  ERRORX_TRY(GetString(j, "oldPath", &item->OldPath));
  ERRORX_TRY(GetBool(j, "shared", &item->Shared));
  ERRORX_TRY(GetBool(j, "readOnly", &item->ReadOnly));
  ERRORX_TRY(GetTime(j, "syncLastModified", &item->SyncLastModified));
  return {};
}

errorx::Result<void> DecodeChild(const json& j, FolderChild* c) {
  // Here createdAt and modifiedAt are plain times, so missing ones keep the FolderChild's default
  // value, while deletedAt, size, etag and id stay empty when absent.
  if (!j.is_object()) return errorx::Fail(DecodeError("children", "objects"));
  ERRORX_TRY(GetString(j, "name", &c->Name));
  ERRORX_TRY(GetString(j, "type", &c->Type));
  ERRORX_TRY(GetTime(j, "createdAt", &c->CreatedAt));
  ERRORX_TRY(GetTime(j, "modifiedAt", &c->ModifiedAt));
  ERRORX_TRY(GetOptTime(j, "deletedAt", &c->DeletedAt));
  ERRORX_TRY(GetBool(j, "readOnly", &c->ReadOnly));
  ERRORX_TRY(GetBool(j, "shared", &c->Shared));
  ERRORX_TRY(GetString(j, "oldPath", &c->OldPath));
  ERRORX_TRY(GetOptSize(j, "size", &c->Size));
  ERRORX_TRY(GetOptString(j, "etag", &c->Etag));
  ERRORX_TRY(GetOptString(j, "id", &c->ID));
  return {};
}

}  // namespace

// Splits on '/', drops empty and "." segments, and lets ".." remove the previous segment (or
// nothing at the root). The result starts with "/" and has no trailing slash: "a//b/./../c/" gives
// "/a/c".
std::string cleanPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // pos runs up to the size inclusive so the segment after the last '/' is handled, even when
  // empty; pos = next + 1 then passes the size and ends the loop.
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto seg = path.substr(pos, next - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.emplace_back(seg);
    }
    pos = next + 1;
  }
  // Under /shares the share name then loses its extension: "/shares/abc.pdf/../abc.txt/f" resolves
  // to shares, abc.txt and f, giving "/shares/abc/f".
  if (parts.size() >= 2 && parts[0] == "shares") {
    auto dot = parts[1].rfind('.');
    // A name that is all extension (".x") stays whole: stripping it would address "/shares".
    // So does a name whose id would be "." or "..": the path must not climb out of "/shares"
    // after its dot elements were resolved.
    if (dot != std::string::npos && dot > 0) {
      std::string_view id(parts[1].data(), dot);
      if (id != "." && id != "..") parts[1].resize(dot);
    }
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Escapes use upper-case hex: "a b/c%" gives "a%20b/c%25".
std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || KeepInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string rangeHeader(std::int64_t offset, std::int64_t length) {
  // A non-positive length asks for everything from offset on; otherwise the end is inclusive, so
  // offset 100 and length 50 give "bytes=100-149".
  if (length <= 0) return "bytes=" + std::to_string(offset) + "-";
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
}

std::string deletePayload(std::string_view newParent, std::string_view newName) {
  // json(...).dump() writes each string as a quoted, escaped JSON string literal.
  return "{\"path\":" + json(newParent).dump() + ",\"name\":" + json(newName).dump() + "}";
}

std::string createFilePayload(std::string_view type, std::uint64_t size,
                              std::string_view modifiedAt) {
  std::string out = "{";
  // An empty type is left out: type "", size 5 and modifiedAt "m" give
  // {"size":5,"modifiedAt":"m"}.
  if (!type.empty()) out += "\"type\":" + json(type).dump() + ",";
  out += "\"size\":" + std::to_string(size) + ",\"modifiedAt\":" + json(modifiedAt).dump() + "}";
  return out;
}

std::string quoteFilename(std::string_view name) {
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    // Only the quote, backslash, control bytes and 0x7f are escaped, which keeps the name inside
    // its quoted filename value; bytes above 0x7f pass through unchanged.
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

errorx::Result<IFileSystemItem> decodeMetadata(std::string_view body,
                                               std::string_view cleanedPath) {
  // With exceptions turned off, invalid JSON gives a discarded value instead of throwing, and the
  // next line checks for it.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return errorx::Fail(errorx::New("error decoding metadata: invalid JSON"));
  if (!j.is_object()) return errorx::Fail(errorx::New("error decoding metadata: not an object"));
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) {
    return errorx::Fail(errorx::New("error decoding metadata: \"type\" missing or not a string"));
  }
  // Only the exact kTypeFile string gives a plain item; any other type string is decoded as a
  // folder.
  if (type->get_ref<const std::string&>() == kTypeFile) {
    FileSystemItem item;
    if (auto r = DecodeItem(j, &item); !r) {
      return errorx::Fail(errorx::Wrap("error decoding metadata", r.error()));
    }
    return IFileSystemItem(std::move(item));
  }
  Folder folder;
  if (auto r = DecodeItem(j, &folder); !r) {
    return errorx::Fail(errorx::Wrap("error decoding metadata", r.error()));
  }
  auto children = j.find("children");
  // A missing or null "children" leaves the folder with no children; any other value that is not
  // an array fails.
  if (children != j.end() && !children->is_null()) {
    if (!children->is_array()) {
      return errorx::Fail(
          errorx::Wrap("error decoding metadata", DecodeError("children", "array")));
    }
    folder.Children.reserve(children->size());
    // The first child that fails to decode fails the whole metadata, so no partial listing is
    // returned.
    for (const auto& c : *children) {
      FolderChild child;
      if (auto r = DecodeChild(c, &child); !r) {
        return errorx::Fail(errorx::Wrap("error decoding metadata", r.error()));
      }
      folder.Children.push_back(std::move(child));
    }
  }
  // Folders inside the trash are shown empty; the trash itself keeps its listing.
  if (cleanedPath.starts_with("/trash/")) folder.Children.clear();
  return IFileSystemItem(std::move(folder));
}

}  // namespace api
