// The cached tree of one user's remote drive, its file format, and the small rules the refresh
// builds on. Internal to the remotefs package.
//
// A cacheObject is one cached folder: its last fetched listing and its cached sub-folders by
// local name. Nodes are shared between the tree that readers see and the tree a refresh builds:
// a refresh copies only the nodes on the way to a folder it changes (tagged with the refresh's
// generation) and never modifies a node of an earlier generation. Listings are immutable once
// cached and shared by every tree that holds them.
//
// Pure functions; the caller owns the trees and guards them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/internal/api/api.h"
#include "x/errorx/errorx.h"
#include "x/filepathx/filepathx.h"

namespace remotefs {

struct cacheObject;
using cacheNode = std::shared_ptr<cacheObject>;

struct cacheObject {
  // The folder's listing (files and folders); null when the cache file held none.
  std::shared_ptr<const api::Folder> Folder;
  // The cached sub-folders, by local name.
  std::map<std::string, cacheNode, std::less<>> Children;
  // The refresh that made this node; 0 for nodes read from the cache file.
  std::uint64_t gen = 0;
};

// The node of path below start, or null. "/" (and "") give start itself; walking stops at an
// empty element, so a trailing "/" is ignored.
const cacheObject* getCacheItem(const cacheObject* start, std::string_view path);

// Whether a remote name may become one element of a local path: not empty, not "." or "..",
// without "/", "\" or NUL; with the Windows rules also without control characters and
// <>:"|?*, not ending in a dot or a blank, and not a device name (CON, NUL, COM1, ...).
bool validLocalName(std::string_view name, filepathx::Style rules = filepathx::kHostStyle);

// The text of the cache file for root (null root writes "Root": null), final newline included.
std::string encodeCache(const cacheObject* root);

// Reads the text of a cache file; a null node when "Root" is null. Names of sub-folders and
// listing entries that could not have come from a refresh (see validLocalName) make the file
// invalid.
errorx::Result<cacheNode> decodeCache(std::string_view text);

// The folders whose listing changed during one refresh, in the order found, leaving out paths
// that lie below a folder already listed: the consumer checks a folder together with
// everything below it.
class changedList {
 public:
  // Adds path unless it or a folder above it (by whole path elements) is already listed.
  void add(const std::string& path);
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  std::unordered_set<std::string> index_;
};

}  // namespace remotefs
