// The layouts of the three Windows Search interfaces as the system publishes them: the three
// IUnknown methods, then each interface's own methods in their published order. Only the
// methods this program calls are typed; the others keep their slot as an untyped pointer.
#pragma once

#include <windows.h>

namespace searchapi::vtbl {

using QueryInterfaceFn = HRESULT(STDMETHODCALLTYPE*)(void* self, const IID& iid, void** out);
using AddRefFn = ULONG(STDMETHODCALLTYPE*)(void* self);
using ReleaseFn = ULONG(STDMETHODCALLTYPE*)(void* self);

struct IUnknownVtbl {
  QueryInterfaceFn QueryInterface;
  AddRefFn AddRef;
  ReleaseFn Release;
};

struct ISearchManagerVtbl {
  IUnknownVtbl unknown;
  void* GetIndexerVersionStr;
  void* GetIndexerVersion;
  void* GetParameter;
  void* SetParameter;
  void* get_ProxyName;
  void* get_BypassList;
  void* SetProxy;
  HRESULT(STDMETHODCALLTYPE* GetCatalog)(void* self, LPCWSTR catalog, void** catalogManager);
  void* get_UserAgent;
  void* put_UserAgent;
  void* get_UseProxy;
  void* get_LocalBypass;
  void* get_PortNumber;
};

struct ISearchCatalogManagerVtbl {
  IUnknownVtbl unknown;
  void* get_Name;
  void* GetParameter;
  void* SetParameter;
  void* GetCatalogStatus;
  void* Reset;
  void* Reindex;
  void* ReindexMatchingURLs;
  void* ReindexSearchRoot;
  void* put_ConnectTimeout;
  void* get_ConnectTimeout;
  void* put_DataTimeout;
  void* get_DataTimeout;
  void* NumberOfItems;
  void* NumberOfItemsToIndex;
  void* URLBeingIndexed;
  void* GetURLIndexingState;
  void* GetPersistentItemsChangedSink;
  void* RegisterViewForNotification;
  void* GetItemsChangedSink;
  void* UnregisterViewForNotification;
  void* SetExtensionClusion;
  void* EnumerateExcludedExtensions;
  void* GetQueryHelper;
  void* put_DiacriticSensitivity;
  void* get_DiacriticSensitivity;
  HRESULT(STDMETHODCALLTYPE* GetCrawlScopeManager)(void* self, void** crawlScopeManager);
};

struct ISearchCrawlScopeManagerVtbl {
  IUnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* AddDefaultScopeRule)
  (void* self, LPCWSTR url, BOOL include, DWORD followFlags);
  void* AddRoot;
  void* RemoveRoot;
  void* EnumerateRoots;
  void* AddHierarchicalScope;
  void* AddUserScopeRule;
  void* RemoveScopeRule;
  void* EnumerateScopeRules;
  void* HasParentScopeRule;
  void* HasChildScopeRule;
  void* IncludedInCrawlScope;
  void* IncludedInCrawlScopeEx;
  void* RevertToDefaultScopes;
  HRESULT(STDMETHODCALLTYPE* SaveAll)(void* self);
  void* GetParentScopeVersionId;
  void* RemoveDefaultScopeRule;
};

// Every COM object starts with the pointer to its table.
template <class Vtbl>
struct Object {
  const Vtbl* vtbl;
};

template <class Vtbl>
const Vtbl& tableOf(void* p) {
  return *static_cast<Object<Vtbl>*>(p)->vtbl;
}

}  // namespace searchapi::vtbl
