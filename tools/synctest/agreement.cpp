/*
 * Compares the three trees of a sync (local, remote and database) and holds the helpers that the
 * comparison relies on. Disagreements takes the remote tree as the reference: each in-scope remote
 * item is checked against its local entry and its database entry. It then sweeps the local and
 * database trees for in-scope paths that the server lacks. Md5Hex yields the hex form that is
 * compared with etags, and IdentityText turns a stored placeholder identity into path text.
 */
#include "tools/synctest/agreement.h"

#include <openssl/evp.h>

#include <cstdio>

#include "x/windowsx/cfapi/codec.h"

namespace synctest {

namespace {

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The link flag wins over dir, so a link with dir set still counts as "link".
std::string Kind(const Item& item) {
  if (item.link) return "link";
  return item.dir ? "folder" : "file";
}

}  // namespace

// The base-name match is case-sensitive and exact, so "/home/Desktop.ini" and "desktop.ini.txt" do
// not match.
bool Rules::IsLocalOnly(std::string_view path) {
  return path.find("(Local Conflict)") != std::string_view::npos || BaseName(path) == "desktop.ini";
}

bool InSyncScope(std::string_view path) {
  for (std::string_view top : {"/home", "/shares", "/trash"}) {
    // A prefix counts only when a '/' follows it, so "/homework" is out of scope and "/" matches
    // none.
    if (path == top ||
        (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> Disagreements(const Tree& local, const Tree& remote, const Tree& db,
                                       const Rules& rules) {
  std::vector<std::string> out;
  auto report = [&out](std::string_view path, std::string what) {
    out.push_back(std::string(path) + ": " + what);
  };

  for (const auto& [path, r] : remote) {
    if (!InSyncScope(path)) continue;
    // A local-only item found on the server gets only this line; its local and database entries
    // are not compared.
    if (rules.localOnly(path)) {
      report(path, "on the server although it must stay local");
      continue;
    }
    if (rules.remoteIgnored(path)) {
      if (local.contains(path)) report(path, "ignored remote item exists locally");
      if (db.contains(path)) report(path, "ignored remote item is in the database");
      continue;
    }

    if (auto l = local.find(path); l == local.end()) {
      report(path, "missing locally");
    } else if (Kind(l->second) != Kind(r)) {
      report(path, "local " + Kind(l->second) + " but remote " + Kind(r));
    } else {
      const Item& li = l->second;
      if (rules.requirePlaceholders && !li.placeholder) {
        report(path, "local item is not a placeholder");
      } else if (rules.requireIdentity && li.placeholder && li.identity != path) {
        report(path, "placeholder identity is \"" + li.identity + "\"");
      }
      // Content is compared only when the sizes match and the local data is on disk, so a
      // placeholder without data passes on size alone.
      if (!r.dir && li.size != r.size) {
        report(path, "local size " + std::to_string(li.size) + " but remote size " +
                         std::to_string(r.size));
      } else if (!r.dir && !li.digest.empty() && li.digest != r.digest) {
        report(path, "local content " + li.digest + " but remote content " + r.digest);
      }
    }

    if (auto d = db.find(path); d == db.end()) {
      report(path, "missing in the database");
    } else if (Kind(d->second) != Kind(r)) {
      report(path, "database " + Kind(d->second) + " but remote " + Kind(r));
    } else {
      const Item& di = d->second;
      if (!di.committed) report(path, "database record is not committed");
      if (!r.dir && di.size != r.size) {
        report(path, "database size " + std::to_string(di.size) + " but remote size " +
                         std::to_string(r.size));
      }
      // An empty database etag is still compared here, whereas an empty local digest skips the
      // content check.
      if (!r.dir && di.digest != r.digest) {
        report(path, "database etag " + di.digest + " but remote etag " + r.digest);
      }
    }
  }

  for (const auto& [path, l] : local) {
    // Paths the server has, remote-ignored ones included, were handled in the first loop, so these
    // sweeps report only extras.
    if (!InSyncScope(path) || remote.contains(path)) continue;
    if (!rules.localOnly(path)) report(path, "only local");
  }
  for (const auto& [path, d] : db) {
    if (!InSyncScope(path) || remote.contains(path)) continue;
    if (!rules.localOnly(path)) report(path, "only in the database");
  }
  return out;
}

std::string Md5Hex(std::span<const std::byte> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    // Each byte gives two digits, high nibble first: 0xA7 gives "a7".
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 0xF];
  }
  return hex;
}

std::string Md5Hex(std::string_view text) {
  return Md5Hex(std::as_bytes(std::span(text.data(), text.size())));
}

std::string IdentityText(std::span<const std::uint8_t> identity) {
  // The UTF-16LE form ends in a zero code unit and has an even length; a path in bytes never
  // holds a zero byte.
  const bool utf16 = identity.size() >= 2 && identity.size() % 2 == 0 &&
                     identity[identity.size() - 1] == 0 && identity[identity.size() - 2] == 0;
  if (!utf16) return std::string(identity.begin(), identity.end());
  std::u16string units;
  // The loop stops before the two terminating zero bytes, so 2F 00 61 00 00 00 gives "/a". The 12
  // UTF-8 bytes of "/home/é.txt" have an even length but end in 't', so they are read as bytes.
  for (std::size_t i = 0; i + 2 < identity.size(); i += 2) {
    units += static_cast<char16_t>(identity[i] | (identity[i + 1] << 8));
  }
  return cfapi::FromUtf16(units);
}

}  // namespace synctest
