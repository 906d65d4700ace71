/*
 * Converts the cached folder tree to the cache file's text and back, and holds the name, lookup
 * and change-list rules a refresh builds on. encodeCache writes through small append helpers in a
 * fixed member order, recursing through appendNode; decodeCache hands the text to cacheReader,
 * which keeps one offset and the first error and builds nodes as it parses. The reader checks
 * every sub-folder name and listing entry with validLocalName, so one name that rule refuses fails
 * the whole file. getCacheItem walks the tree by path elements, and changedList keeps found
 * folders in a vector for order and a set for lookups.
 */
#include "app/internal/controller/user/remotefs/cache.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>

#include "app/internal/api/timefmt.h"
#include "x/jsonx/jsonx.h"

namespace remotefs {
namespace {

// ---- writing ---------------------------------------------------------------------------------

// A JSON string as the cache file writes it: HTML-safe, so <, > and & appear as \u003c, \u003e
// and \u0026.
void appendString(std::string& out, std::string_view s) {
  jsonx::AppendQuoted(out, s, jsonx::Escape::kHTMLSafe);
}

// Times go out as quoted RFC 3339 text, the form readTime parses back with ParseRFC3339; the tests
// show trailing zeros of the fraction dropped, 500 ms as ".5Z".
void appendTime(std::string& out, api::Time t) {
  out += '"';
  out += api::FormatRFC3339(t);
  out += '"';
}

// An absent time is written as null, which readTime reads back as an empty optional, so presence
// survives a round trip.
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

// Members go out in a fixed order, readOnly before shared here and the reverse in appendFolder,
// and the exact-text test pins it. Size is a bare decimal, the only number form readUint accepts;
// an absent size, etag or id becomes null.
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

// The first flag puts commas only between entries; an empty listing gives "children":[].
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

// Recurses once per tree level, and std::map yields sub-folders in name order, so output order
// follows the names, not the order of insertion. A null child is written as null, and readNode
// drops such an entry on reading, so it comes back absent.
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

// A reader of exactly the JSON this file holds, building the tree as it goes: no document tree
// in between, so a large file is read in one pass with little memory besides the result.
// Members it does not know are skipped; a missing or null member keeps its zero value; a member
// of the wrong type, bad syntax or trailing text fail the whole file.
class cacheReader {
 public:
  explicit cacheReader(std::string_view text) : s_(text) {}

  // Only "Root" of the top-level object is built; any other member is skipped with full syntax
  // checks. A null "Root" leaves the result null, and a repeated "Root" replaces the earlier one.
  errorx::Result<cacheNode> read() {
    cacheNode root;
    bool okay = object([&](const std::string& key) {
      if (key != "Root") return skipValue(0);
      if (null()) return true;
      root = readNode(0);
      // readNode returns null only on failure, so a null result stops the member loop.
      return root != nullptr;
    });
    // ws() runs first in the comma expression, so trailing whitespace such as the writer's final
    // newline is allowed; any other byte left over fails.
    if (okay && (ws(), pos_ != s_.size())) okay = fail("text after the end");
    if (!okay) return errorx::Fail(errorx::New(error_));
    return root;
  }

 private:
  // Deeper trees are rebuilt from the server rather than read with unbounded recursion.
  static constexpr int kMaxDepth = 1000;

  // Keeps the message and offset of the first failure only, so any later call cannot hide the
  // cause. Always returns false, so it can end a return or an || chain.
  bool fail(std::string what) {
    if (error_.empty()) error_ = what + " at offset " + std::to_string(pos_);
    return false;
  }

  // Skips only the four JSON whitespace bytes; every token reader calls it first, so whitespace
  // may stand between any two tokens.
  void ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool peek(char c) {
    ws();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool expect(char c) { return consume(c) || fail(std::string("expected '") + c + "'"); }
  // Matches the word as a prefix and does not move on a mismatch, apart from the skipped
  // whitespace; letters that follow, as in "nullx", fail at the next token check.
  bool literal(std::string_view word) {
    ws();
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool null() { return literal("null"); }

  // Calls onMember(key) with the reader at the member's value.
  template <class F>
  bool object(F&& onMember) {
    // Empty objects are allowed, and one key string is reused for every member; onMember must
    // consume the value. After a comma a member must start with a quote, so a trailing comma fails
    // in readString.
    if (!expect('{')) return false;
    if (consume('}')) return true;
    std::string key;
    for (;;) {
      if (!readString(&key) || !expect(':') || !onMember(key)) return false;
      if (consume(',')) continue;
      return expect('}');
    }
  }

  // Works like object, with onElement reading each value; "[]" is accepted and a trailing comma
  // fails in the element reader.
  template <class F>
  bool array(F&& onElement) {
    if (!expect('[')) return false;
    if (consume(']')) return true;
    for (;;) {
      if (!onElement()) return false;
      if (consume(',')) continue;
      return expect(']');
    }
  }

  // Encodes a code point as one to four UTF-8 bytes by range: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3,
  // then 0x80|(0xE9&0x3F) = 0xA9. readString never passes a surrogate or anything above U+10FFFF.
  static void appendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xc0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xe0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9.
  // Fewer than four bytes left, or a byte that is not a hex digit, fails the file.
  bool hex4(unsigned* out) {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
    }
    *out = v;
    return true;
  }

  // Copies runs of ordinary bytes in one append, then handles the byte that ended the run: the
  // closing quote, an escape, or a control byte, which fails. out is cleared first, so callers can
  // reuse one buffer.
  bool readString(std::string* out) {
    out->clear();
    if (!expect('"')) return false;
    for (;;) {
      std::size_t run = pos_;
      // A run stops at a quote, a backslash, a byte below 0x20 or the end of the text.
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        if (static_cast<unsigned char>(s_[run]) < 0x80) {
          ++run;
          continue;
        }
        // Bytes that are not UTF-8 read as U+FFFD, as the writer puts them: a damaged file
        // decodes to what its encoding decodes to again.
        const std::size_t n = jsonx::UTF8SequenceLength(s_, run);
        // A length of 0 means no valid sequence starts here; only this one byte is replaced and
        // the scan goes on, so "\xff\xc3(" gives two U+FFFD and ED A0 80 gives three.
        if (n != 0) {
          run += n;
          continue;
        }
        out->append(s_.substr(pos_, run - pos_));
        out->append("\xEF\xBF\xBD");
        pos_ = ++run;
      }
      out->append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return true;
      // Besides quote and backslash only a byte below 0x20 ends a run, so raw control characters
      // are refused.
      if (c != '\\') return fail("control character in string");
      if (pos_ >= s_.size()) return fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(&low)) return false;
            if (low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else {
              // The second escape is not a low surrogate: rewind so it is read on its own next,
              // and the lone high surrogate becomes U+FFFD.
              pos_ = save;
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp <= 0xdfff) {
            // A lone surrogate of either kind has no UTF-8 form, so it is replaced by U+FFFD.
            cp = 0xfffd;
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  bool readBool(bool* out) {
    if (literal("true")) {
      *out = true;
      return true;
    }
    if (literal("false")) {
      *out = false;
      return true;
    }
    return fail("expected a boolean");
  }

  // Accepts decimal digits only, so a sign fails ("-1" has no digits) and so does a fraction or
  // exponent.
  bool readUint(std::uint64_t* out) {
    ws();
    std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      // Fails before v * 10 + d can pass UINT64_MAX: 18446744073709551615 is read, and one more
      // fails at its last digit.
      if (v > (UINT64_MAX - d) / 10) return fail("number too large");
      v = v * 10 + d;
      ++pos_;
    }
    if (pos_ == start) return fail("expected an unsigned integer");
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      return fail("expected an unsigned integer");
    }
    *out = v;
    return true;
  }

  // null leaves *out untouched; a string ParseRFC3339 refuses fails the file with the parser's
  // message. Offsets are accepted, so "03:33:54.25+01:00" reads as 02:33:54.25Z.
  bool readTime(std::optional<api::Time>* out) {
    if (null()) return true;
    if (!readString(&scratch_)) return false;
    auto t = api::ParseRFC3339(scratch_);
    if (!t) return fail(t.error().Message());
    *out = t->ToMillis();
    return true;
  }
  // For required times a null keeps the field's current value rather than clearing it.
  bool readTime(api::Time* out) {
    std::optional<api::Time> t;
    if (!readTime(&t)) return false;
    if (t) *out = *t;
    return true;
  }
  bool readText(std::string* out) { return null() || readString(out); }
  // The optional is engaged first so the string is parsed straight into it; null leaves it as it
  // was.
  bool readText(std::optional<std::string>* out) {
    if (null()) return true;
    out->emplace();
    return readString(&**out);
  }
  bool readFlag(bool* out) { return null() || readBool(out); }

  // Checks the syntax of a value no field maps to and throws it away, with the same depth bound as
  // nodes. A number is any non-empty run of sign, dot, exponent and digit bytes, since its value
  // is never used.
  bool skipValue(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    switch (s_[pos_]) {
      case '"':
        return readString(&scratch_);
      case '{':
        return object([&](const std::string&) { return skipValue(depth + 1); });
      case '[':
        return array([&] { return skipValue(depth + 1); });
      case 't':
      case 'f': {
        bool b = false;
        return readBool(&b);
      }
      case 'n':
        return null() || fail("bad literal");
      default: {
        std::size_t start = pos_;
        while (pos_ < s_.size() &&
               std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) {
          ++pos_;
        }
        return pos_ > start || fail("unexpected character");
      }
    }
  }

  // The local name is checked only after all members are read, so the check sees every member
  // wherever it stood in the object.
  bool readChild(api::FolderChild* c) {
    bool okay = object([&](const std::string& key) {
      if (key == "name") return readText(&c->Name);
      if (key == "type") return readText(&c->Type);
      if (key == "createdAt") return readTime(&c->CreatedAt);
      if (key == "modifiedAt") return readTime(&c->ModifiedAt);
      if (key == "deletedAt") return readTime(&c->DeletedAt);
      if (key == "readOnly") return readFlag(&c->ReadOnly);
      if (key == "shared") return readFlag(&c->Shared);
      if (key == "oldPath") return readText(&c->OldPath);
      if (key == "size") {
        if (null()) return true;
        std::uint64_t v = 0;
        if (!readUint(&v)) return false;
        c->Size = v;
        return true;
      }
      if (key == "etag") return readText(&c->Etag);
      if (key == "id") return readText(&c->ID);
      return skipValue(0);
    });
    if (!okay) return false;
    if (!validLocalName(c->GetLocalName())) {
      return fail("invalid local name in a listing: " + c->GetLocalName());
    }
    return true;
  }

  // Builds a fresh Folder and hands it out as a pointer to const, as cached listings are never
  // changed; null means failure.
  std::shared_ptr<const api::Folder> readFolder() {
    auto f = std::make_shared<api::Folder>();
    bool okay = object([&](const std::string& key) {
      if (key == "name") return readText(&f->Name);
      if (key == "owner") return readText(&f->Owner);
      if (key == "type") return readText(&f->Type);
      if (key == "createdAt") return readTime(&f->CreatedAt);
      if (key == "modifiedAt") return readTime(&f->ModifiedAt);
      if (key == "deletedAt") return readTime(&f->DeletedAt);
      if (key == "oldPath") return readText(&f->OldPath);
      if (key == "shared") return readFlag(&f->Shared);
      if (key == "readOnly") return readFlag(&f->ReadOnly);
      if (key == "syncLastModified") return readTime(&f->SyncLastModified);
      if (key == "children") {
        // Cleared first so a repeated "children" member replaces rather than appends; null leaves
        // the listing empty.
        f->Children.clear();
        if (null()) return true;
        return array([&] {
          f->Children.emplace_back();
          return readChild(&f->Children.back());
        });
      }
      return skipValue(0);
    });
    if (!okay) return nullptr;
    // Gives back capacity left by vector growth; the listing does not grow after this.
    f->Children.shrink_to_fit();
    return f;
  }

  // Refuses nesting beyond kMaxDepth before allocating; depth counts tree levels, each two JSON
  // objects deep.
  cacheNode readNode(int depth) {
    if (depth > kMaxDepth) {
      fail("nested too deeply");
      return nullptr;
    }
    auto node = std::make_shared<cacheObject>();
    bool okay = object([&](const std::string& key) {
      if (key == "Folder") {
        // Reset first so a repeated "Folder" member replaces the earlier one, even by null.
        node->Folder = nullptr;
        if (null()) return true;
        node->Folder = readFolder();
        return node->Folder != nullptr;
      }
      if (key == "Children") {
        node->Children.clear();
        if (null()) return true;
        return object([&](const std::string& name) {
          // The name is checked before its value, so a bad name fails even when the value is null.
          if (!validLocalName(name)) return fail("invalid folder name in the tree: " + name);
          // A null sub-folder is dropped rather than stored as a null entry.
          if (null()) return true;
          cacheNode child = readNode(depth + 1);
          if (!child) return false;
          // When a name repeats, the later node wins.
          node->Children.insert_or_assign(name, std::move(child));
          return true;
        });
      }
      return skipValue(0);
    });
    return okay ? node : nullptr;
  }

  // A view of the caller's text, which must outlive the reader; decodeCache builds and uses the
  // reader within one call.
  std::string_view s_;
  std::size_t pos_ = 0;
  // Reused buffer for strings read only to be parsed or skipped, such as times and unknown values.
  std::string scratch_;
  std::string error_;
};

// Compares without regard to case: "aux .txt" has the stem "aux ", trimmed to "aux", upper-cased
// to "AUX", a device name. COM and LPT count only with one digit 1 to 9, so COM0 and lpt10 do not.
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

// Follows one child per element after an optional leading '/'. An empty element ends the walk at
// the current node, so "/a//b" stops at a; a missing name or a null child gives null. Names match
// whole, so "/do" does not find doc.
const cacheObject* getCacheItem(const cacheObject* start, std::string_view path) {
  const cacheObject* node = start;
  if (!node) return nullptr;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') pos = 1;
  // For "/a/b" the elements "a" (pos 1) and "b" (pos 3) are taken, then pos becomes 5, past the
  // size 4, and the loop ends.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view element = path.substr(pos, next - pos);
    if (element.empty()) return node;
    // The transparent comparator finds a string_view key without building a string.
    auto it = node->Children.find(element);
    if (it == node->Children.end() || !it->second) return nullptr;
    node = it->second.get();
    pos = next + 1;
  }
  return node;
}

bool validLocalName(std::string_view name, filepathx::Style rules) {
  if (name.empty() || name == "." || name == "..") return false;
  // The view is built with length 3 so the NUL is searched for too; a plain literal would end at
  // it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Without the Windows rules names such as "a:b" or "CON" pass.
  if (rules != filepathx::Style::kWindows) return true;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isWindowsDeviceName(name);
}

// The reader's trailing whitespace check accepts the final newline.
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
  return cacheReader(text).read();
}

void changedList::add(const std::string& path) {
  // Look the path up, then each folder above it, by whole elements.
  if (index_.contains(path) || index_.contains("/")) return;
  // Walks back over each '/' after the first: for "/home/doc/x" it tries "/home/doc", then
  // "/home". The root is checked as "/" above, not as an empty prefix. Only folders above path are
  // checked, so a path listed earlier below the new one stays listed.
  for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (index_.contains(path.substr(0, slash))) return;
  }
  // The vector keeps the order found; the set answers the lookups above.
  paths_.push_back(path);
  index_.insert(path);
}

}  // namespace remotefs
