// Package searchapi: the three Windows Search interfaces that add a folder to the system index
// (Windows only).
//
// Each wrapper owns one COM interface pointer and releases it when destroyed; a Release that
// does not bring the count to zero is printed to standard output as a "BUG:" line, because
// nothing else of this program holds these objects. Wrappers are move-only.
//
// COM must be initialised on the calling thread, and every call on a wrapper must come from the
// thread that made it (the objects are apartment-threaded).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "x/errorx/errorx.h"

namespace searchapi {

// The follow flags of AddDefaultScopeRule.
using FFollowFlags = std::uint32_t;
inline constexpr FFollowFlags FfIndexComplexUrls = 1;

// An owned interface pointer: the base of the three wrappers.
class comPtr {
 public:
  comPtr(comPtr&& o) noexcept : p_(o.p_), name_(o.name_) { o.p_ = nullptr; }
  comPtr& operator=(comPtr&&) = delete;
  comPtr(const comPtr&) = delete;
  comPtr& operator=(const comPtr&) = delete;
  ~comPtr();

 protected:
  comPtr(void* p, const char* name) : p_(p), name_(name) {}
  void* p_;

 private:
  const char* name_;
};

class ISearchCrawlScopeManager : public comPtr {
 public:
  // Takes over a reference to an object with the ISearchCrawlScopeManager layout.
  static ISearchCrawlScopeManager Adopt(void* raw) { return ISearchCrawlScopeManager(raw); }

  errorx::Error AddDefaultScopeRule(std::string_view url, bool include, FFollowFlags follow);
  errorx::Error SaveAll();

 private:
  explicit ISearchCrawlScopeManager(void* raw) : comPtr(raw, "ISearchCrawlScopeManager") {}
};

class ISearchCatalogManager : public comPtr {
 public:
  static ISearchCatalogManager Adopt(void* raw) { return ISearchCatalogManager(raw); }

  errorx::Result<ISearchCrawlScopeManager> GetCrawlScopeManager();

 private:
  explicit ISearchCatalogManager(void* raw) : comPtr(raw, "ISearchCatalogManager") {}
};

class ISearchManager : public comPtr {
 public:
  static ISearchManager Adopt(void* raw) { return ISearchManager(raw); }

  errorx::Result<ISearchCatalogManager> GetCatalog(std::string_view name);

 private:
  explicit ISearchManager(void* raw) : comPtr(raw, "ISearchManager") {}
};

// Creates the system's search manager; the COM error unchanged on failure (for example
// REGDB_E_CLASSNOTREG where Windows Search is not installed).
errorx::Result<ISearchManager> NewISearchManager();

// "file:///" followed by folder with every backslash turned into a slash.
std::string FolderURL(std::string_view folder);

// Adds folder, and everything below it, to the default crawl scope of the catalog
// "SystemIndex" and saves the scope. The first failure ends the sequence and is returned.
errorx::Error AddFolderToSystemIndex(ISearchManager& manager, std::string_view folder);

}  // namespace searchapi
