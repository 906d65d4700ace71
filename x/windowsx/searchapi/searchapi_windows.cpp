/*
 * Wraps the Windows Search COM interfaces through hand-written table layouts. NewISearchManager
 * creates the manager, GetCatalog yields a catalog manager, and GetCrawlScopeManager yields a
 * scope manager. AddFolderToSystemIndex chains these calls to add a folder as a default include
 * rule and save it. Each wrapper gets the pointer its call handed out, and comPtr's destructor
 * calls Release on it through the object's table. Every failed HRESULT becomes an errorx error
 * that names the call and gives the result in hex.
 */
#include <cstdio>
#include <string>

#include "x/utf16x/utf16x.h"
#include "x/windowsx/searchapi/searchapi.h"
#include "x/windowsx/searchapi/vtables_windows.h"

namespace searchapi {
namespace {

// The search manager's class and its interface.
constexpr CLSID kClsidSearchManager = {
    0x7D096C5F, 0xAC08, 0x4f1f, {0xBE, 0xB7, 0x5C, 0x22, 0xC5, 0x17, 0xCE, 0x39}};
constexpr IID kIidISearchManager = {
    0xAB310581, 0xAC80, 0x11D1, {0x8D, 0xF3, 0x00, 0xC0, 0x4F, 0xB6, 0xEF, 0x69}};

// Builds "Error <what> result 0x…", where %#lx prints E_ACCESSDENIED as 0x80070005, the exact text
// the tests match; snprintf truncates anything longer than 127 characters.
errorx::Error resultError(const char* what, HRESULT hr) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Error %s result %#lx", what, static_cast<unsigned long>(hr));
  return errorx::New(buf);
}

}  // namespace

comPtr::~comPtr() {
  if (p_ == nullptr) return;
  // Release returns the count of references still held, and a wrapper that holds the only
  // reference expects zero.
  const ULONG left = vtbl::tableOf<vtbl::IUnknownVtbl>(p_).Release(p_);
  if (left != 0) {
    std::printf("BUG: release of %s returned %#lx\n", name_, static_cast<unsigned long>(left));
  }
}

errorx::Result<ISearchManager> NewISearchManager() {
  void* raw = nullptr;
  const HRESULT hr =
      CoCreateInstance(kClsidSearchManager, nullptr, CLSCTX_ALL, kIidISearchManager, &raw);
  if (FAILED(hr)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "CoCreateInstance: %#lx", static_cast<unsigned long>(hr));
    return errorx::Fail(errorx::New(buf));
  }
  return ISearchManager::Adopt(raw);
}

errorx::Result<ISearchCatalogManager> ISearchManager::GetCatalog(std::string_view name) {
  // The pointer from c_str points into w, so w has to live until the call returns.
  const std::wstring w = utf16x::Widen(name);
  void* out = nullptr;
  const HRESULT hr = vtbl::tableOf<vtbl::ISearchManagerVtbl>(p_).GetCatalog(p_, w.c_str(), &out);
  if (FAILED(hr)) return errorx::Fail(resultError("ISearchManager->GetCatalog", hr));
  return ISearchCatalogManager::Adopt(out);
}

errorx::Result<ISearchCrawlScopeManager> ISearchCatalogManager::GetCrawlScopeManager() {
  void* out = nullptr;
  const HRESULT hr =
      vtbl::tableOf<vtbl::ISearchCatalogManagerVtbl>(p_).GetCrawlScopeManager(p_, &out);
  if (FAILED(hr)) {
    return errorx::Fail(resultError("ISearchCatalogManager->GetCrawlScopeManager", hr));
  }
  return ISearchCrawlScopeManager::Adopt(out);
}

errorx::Error ISearchCrawlScopeManager::AddDefaultScopeRule(std::string_view url, bool include,
                                                            FFollowFlags follow) {
  const std::wstring w = utf16x::Widen(url);
  const HRESULT hr = vtbl::tableOf<vtbl::ISearchCrawlScopeManagerVtbl>(p_).AddDefaultScopeRule(
      p_, w.c_str(), include ? TRUE : FALSE, follow);
  if (FAILED(hr)) return resultError("ISearchCrawlScopeManager->AddDefaultScopeRule", hr);
  return {};
}

errorx::Error ISearchCrawlScopeManager::SaveAll() {
  const HRESULT hr = vtbl::tableOf<vtbl::ISearchCrawlScopeManagerVtbl>(p_).SaveAll(p_);
  if (FAILED(hr)) return resultError("ISearchCrawlScopeManager->SaveAll", hr);
  return {};
}

std::string FolderURL(std::string_view folder) {
  std::string url = "file:///";
  for (char c : folder) url += c == '\\' ? '/' : c;
  return url;
}

errorx::Error AddFolderToSystemIndex(ISearchManager& manager, std::string_view folder) {
  // The first error ends the chain; catalog and scope are destroyed on return, which releases them
  // before the caller's manager.
  auto catalog = manager.GetCatalog("SystemIndex");
  if (!catalog) return catalog.error();
  auto scope = catalog->GetCrawlScopeManager();
  if (!scope) return scope.error();
  if (auto err = scope->AddDefaultScopeRule(FolderURL(folder), true, FfIndexComplexUrls)) {
    return err;
  }
  // Runs only after the rule was added, and it makes the rule persist.
  return scope->SaveAll();
}

}  // namespace searchapi
