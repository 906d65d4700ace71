/*
 * Tests the search wrappers against fake COM objects whose first field is a table pointer, so the
 * wrappers' table calls land in lambdas. The lambdas record their arguments in one shared Record
 * and return the HRESULTs set there. A fake manager holds its catalog, which holds its scope, so
 * GetCatalog and GetCrawlScopeManager hand out pointers into one object graph. The tests cover the
 * full success path, each failure ending the sequence with its message, a release of every object
 * handed out, a failing CoCreateInstance, and the BUG line when Release leaves references.
 */
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <string>

#include "x/windowsx/searchapi/searchapi.h"
#include "x/windowsx/searchapi/vtables_windows.h"

namespace searchapi {
namespace {

// What the fake search objects were asked, and what they answer.
struct Record {
  std::wstring catalog;
  std::wstring url;
  BOOL include = FALSE;
  DWORD follow = 0;
  int saves = 0;
  int released = 0;
  HRESULT catalogResult = S_OK;
  HRESULT scopeRuleResult = S_OK;
  HRESULT saveResult = S_OK;
};

// Fake COM objects laid out like the real ones: the table pointer first.
struct FakeScope {
  // This must stay the first field because tableOf reads the object's first pointer as its table.
  const vtbl::ISearchCrawlScopeManagerVtbl* vtbl;
  Record* rec;
};
struct FakeCatalog {
  const vtbl::ISearchCatalogManagerVtbl* vtbl;
  Record* rec;
  // Held by value, so GetCrawlScopeManager can return its address; it lives exactly as long as the
  // enclosing FakeManager.
  FakeScope scope;
};
struct FakeManager {
  const vtbl::ISearchManagerVtbl* vtbl;
  Record* rec;
  FakeCatalog catalog;
};

template <class T>
Record& recOf(void* self) {
  return *static_cast<T*>(self)->rec;
}

template <class T>
ULONG STDMETHODCALLTYPE release(void* self) {
  // Counts each release and returns zero references left, so comPtr's destructor prints nothing.
  ++recOf<T>(self).released;
  return 0;
}

HRESULT STDMETHODCALLTYPE noInterface(void*, const IID&, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE addRef(void*) {
  return 2;
}

vtbl::ISearchCrawlScopeManagerVtbl scopeTable() {
  vtbl::ISearchCrawlScopeManagerVtbl t{};
  t.unknown = {&noInterface, &addRef, &release<FakeScope>};
  t.AddDefaultScopeRule = [](void* self, LPCWSTR url, BOOL include, DWORD follow) -> HRESULT {
    Record& r = recOf<FakeScope>(self);
    // Copies the text into a wstring because the caller's widened buffer dies when the call
    // returns.
    r.url = url;
    r.include = include;
    r.follow = follow;
    return r.scopeRuleResult;
  };
  t.SaveAll = [](void* self) -> HRESULT {
    Record& r = recOf<FakeScope>(self);
    ++r.saves;
    return r.saveResult;
  };
  return t;
}

vtbl::ISearchCatalogManagerVtbl catalogTable() {
  vtbl::ISearchCatalogManagerVtbl t{};
  t.unknown = {&noInterface, &addRef, &release<FakeCatalog>};
  t.GetCrawlScopeManager = [](void* self, void** out) -> HRESULT {
    *out = &static_cast<FakeCatalog*>(self)->scope;
    return S_OK;
  };
  return t;
}

vtbl::ISearchManagerVtbl managerTable() {
  vtbl::ISearchManagerVtbl t{};
  t.unknown = {&noInterface, &addRef, &release<FakeManager>};
  t.GetCatalog = [](void* self, LPCWSTR name, void** out) -> HRESULT {
    auto* m = static_cast<FakeManager*>(self);
    // Records the name before a programmed failure, so a failing case still shows what was asked;
    // on failure *out stays null.
    m->rec->catalog = name;
    if (FAILED(m->rec->catalogResult)) return m->rec->catalogResult;
    *out = &m->catalog;
    return S_OK;
  };
  return t;
}

// Built once at namespace scope; every fake points at these tables, so they must outlive all
// fakes.
const vtbl::ISearchCrawlScopeManagerVtbl kScope = scopeTable();
const vtbl::ISearchCatalogManagerVtbl kCatalog = catalogTable();
const vtbl::ISearchManagerVtbl kManager = managerTable();

FakeManager fakeManager(Record* rec) {
  return FakeManager{&kManager, rec, FakeCatalog{&kCatalog, rec, FakeScope{&kScope, rec}}};
}

TEST(SearchApiTest, AddsTheFolderToTheSystemIndexAndReleasesEveryObject) {
  Record rec;
  FakeManager fake = fakeManager(&rec);
  {
    ISearchManager m = ISearchManager::Adopt(&fake);
    ASSERT_FALSE(AddFolderToSystemIndex(m, "D:\\Data\\Drive\\x"));
    // The catalog and scope wrappers are gone by now; the manager is still held.
    EXPECT_EQ(rec.released, 2);
  }
  // The third release is the manager's, when m leaves the block.
  EXPECT_EQ(rec.released, 3);
  EXPECT_TRUE(rec.catalog == L"SystemIndex");
  EXPECT_TRUE(rec.url == L"file:///D:/Data/Drive/x");
  EXPECT_EQ(rec.include, TRUE);
  EXPECT_EQ(rec.follow, 1u);
  EXPECT_EQ(rec.saves, 1);
}

struct FailCase {
  const char* name;
  HRESULT catalog, rule, save;
  const char* message;
  int saves;
};

// The saves column is 1 only in the save case, because SaveAll is reached only after GetCatalog
// and AddDefaultScopeRule succeed.
const FailCase kFailCases[] = {
    {"CatalogFails", E_ACCESSDENIED, S_OK, S_OK,
     "Error ISearchManager->GetCatalog result 0x80070005", 0},
    {"ScopeRuleFails", S_OK, E_INVALIDARG, S_OK,
     "Error ISearchCrawlScopeManager->AddDefaultScopeRule result 0x80070057", 0},
    {"SaveFails", S_OK, S_OK, E_FAIL, "Error ISearchCrawlScopeManager->SaveAll result 0x80004005",
     1},
};

class SearchApiFailTest : public testing::TestWithParam<FailCase> {};

TEST_P(SearchApiFailTest, FirstFailureEndsTheSequence) {
  const FailCase& c = GetParam();
  Record rec;
  rec.catalogResult = c.catalog;
  rec.scopeRuleResult = c.rule;
  rec.saveResult = c.save;
  FakeManager fake = fakeManager(&rec);
  {
    ISearchManager m = ISearchManager::Adopt(&fake);
    errorx::Error err = AddFolderToSystemIndex(m, "C:\\x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
  EXPECT_EQ(rec.saves, c.saves);
  // Whatever was handed out was released.
  EXPECT_EQ(rec.released, FAILED(c.catalog) ? 1 : 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchApiFailTest, testing::ValuesIn(kFailCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SearchApiTest, NoSearchManagerIsAnError) {
  // Wine registers no Windows Search; a real system without the indexer behaves the same.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // The lambda destroys the wrapper before CoUninitialize, so a created manager's Release runs
  // while COM is still initialized.
  const bool created = [] {
    auto m = NewISearchManager();
    if (!m.has_value()) {
      EXPECT_NE(m.error().Message().find("0x"), std::string::npos);
    }
    return m.has_value();
  }();
  CoUninitialize();
  // Where a manager is registered, the failure path cannot be reached, so the test skips instead
  // of passing silently.
  if (created) GTEST_SKIP() << "a search manager is registered here";
}

ULONG STDMETHODCALLTYPE stillHeld(void*) {
  return 1;
}

TEST(SearchApiTest, ReleaseThatLeavesReferencesIsReported) {
  vtbl::ISearchManagerVtbl table = managerTable();
  // A Release that reports one reference still held forces the wrapper's destructor to print its
  // BUG line.
  table.unknown.Release = &stillHeld;
  Record rec;
  FakeManager fake = fakeManager(&rec);
  fake.vtbl = &table;
  testing::internal::CaptureStdout();
  { ISearchManager m = ISearchManager::Adopt(&fake); }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "BUG: release of ISearchManager returned 0x1\n");
}

TEST(SearchApiTest, FolderURL) {
  EXPECT_EQ(FolderURL("D:\\Data\\Drive\\x"), "file:///D:/Data/Drive/x");
  // A trailing backslash becomes a trailing slash rather than being dropped.
  EXPECT_EQ(FolderURL("C:\\"), "file:///C:/");
}

}  // namespace
}  // namespace searchapi
