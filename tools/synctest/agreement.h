// Package synctest: the end-to-end harness of a synchronisation. It starts a development server
// with a planted drive, gives the client a temporary home folder (so its database, cache file
// and default sync root live there), injects faults per path on the server and, at the end of a
// scenario, checks the one thing that matters: the local tree, the remote tree and the item
// database agree.
//
// This header is the agreement check. Each side is read into a Tree (remote path -> Item) and
// Disagreements compares the three. Within the synchronised part of the drive (at or below
// "/home", "/shares" and "/trash"):
// - every remote item exists locally as the same kind, as a placeholder whose identity is its
//   remote path; a file has the remote size, and when its data is on disk its content digest is
//   the remote one (the server's etag is the MD5 of the content);
// - every remote item has a database record of the same kind, committed, and a file's record
//   has the remote size and etag;
// - nothing exists locally or in the database that the server does not have, except items that
//   stay on the local side by design (conflict copies and the "desktop.ini" files of special
//   folders), and those must never reach the server;
// - remote items that the client must ignore (names it cannot use) are nowhere on the local
//   side.
// The result lists one line per disagreement, "path: what", empty when all three agree.
//
// Readers: ReadLocalTree reads a sync root without going through the on-demand hook (it reads
// only data that is on disk); ReadRemoteTree lists the drive through the file API;
// ReadDatabaseTree walks an item database from "/". Each returns a fresh Tree owned by the
// caller; none changes what it reads. Safe from any thread for distinct arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/api/api.h"
#include "app/internal/db/idb/idb.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace synctest {

// One item of one side.
struct Item {
  bool dir = false;
  std::uint64_t size = 0;
  // Files: the content's MD5 in lower-case hex. Remote: the etag. Local: computed from the data
  // when all of it is on disk, else empty. Database: the recorded etag.
  std::string digest{};
  // Local side only.
  bool placeholder = false;
  bool link = false;       // a symbolic link or another kind of special file
  std::string identity{};  // the placeholder's file identity as text
  // Database side only.
  bool committed = true;
};

// Remote path ("/home/a.txt") -> item. The root itself is not listed.
using Tree = std::map<std::string, Item, std::less<>>;

struct Rules {
  // Items that stay on the local side: must never be on the server, may be in the database.
  std::function<bool(std::string_view path)> localOnly = [](std::string_view p) {
    return IsLocalOnly(p);
  };
  // Remote items the client must leave out (unusable names); they must not appear locally.
  std::function<bool(std::string_view path)> remoteIgnored = [](std::string_view) { return false; };
  // Whether every synchronised local item must be a placeholder with its remote path as
  // identity.
  bool requirePlaceholders = true;
  // Whether a placeholder's identity must be its remote path. A placeholder keeps the identity
  // it was made with when the user renames or moves it, so checks after renames turn this off.
  bool requireIdentity = true;

  // Conflict copies ("(Local Conflict)" in the path) and files named exactly "desktop.ini".
  static bool IsLocalOnly(std::string_view path);
};

// Whether path lies in the part of the drive that is synchronised: "/home", "/shares",
// "/trash" and everything below them.
bool InSyncScope(std::string_view path);

std::vector<std::string> Disagreements(const Tree& local, const Tree& remote, const Tree& db,
                                       const Rules& rules = {});

// The MD5 of bytes in lower-case hex.
std::string Md5Hex(std::span<const std::byte> bytes);
std::string Md5Hex(std::string_view text);

// A placeholder identity as text: the path bytes as stored by placeholder creation, or the
// UTF-16LE form with its terminating zero as stored by conversion.
std::string IdentityText(std::span<const std::uint8_t> identity);

errorx::Result<Tree> ReadLocalTree(const std::string& root);
errorx::Result<Tree> ReadRemoteTree(const contextx::Sync& ctx, api::Handle& files);
errorx::Result<Tree> ReadDatabaseTree(idb::DB& db);

}  // namespace synctest
