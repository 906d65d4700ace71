/*
 * Tests how a language table is picked and what the tables hold. Choose cases are checked by
 * object identity against ByCode, and texts by exact bytes. On platforms other than Windows, the
 * LocaleEnv fixture sets the locale variables per test and restores them afterwards.
 */
#include "app/internal/translation/translation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace translation {
namespace {

struct ChooseCase {
  const char* name;
  std::vector<std::string> preferred;
  // This code is looked up with ByCode, so it must be a built-in code or the comparison is against
  // null.
  const char* want;  // code of the expected table
};

TEST(TranslationChoose, FirstMatchingLanguageWins) {
  const ChooseCase cases[] = {
      {"RegionalFrenchBeforeEnglish", {"fr-CA", "en-US"}, "fr"},
      {"BrazilianPortuguese", {"pt-BR"}, "pt"},
      {"UnknownAloneFallsBackToEnglish", {"zh-CN"}, "en"},
      {"UpperCaseCode", {"DE-de"}, "de"},
      {"UnknownThenKnown", {"zh-CN", "nl-NL"}, "nl"},
      {"TooShortIsPassedOver", {"d", "it"}, "it"},
      {"PosixLocaleForm", {"pl_PL.UTF-8"}, "pl"},
      {"NothingPreferred", {}, "en"},
  };
  for (const ChooseCase& c : cases) {
    // Choose returns a reference and ByCode a pointer, so comparing addresses checks that both
    // name the same table object. For {"d", "it"} the one-letter name is skipped and "it" matches.
    EXPECT_EQ(&Choose(c.preferred), ByCode(c.want)) << c.name;
  }
}

TEST(TranslationTexts, NonAsciiTextsAreUtf8) {
  // Spot checks of texts with letters outside ASCII: a source saved in another encoding, or a
  // mistyped letter, shows up here as a different byte sequence.
  EXPECT_EQ(ByCode("da")->Open(),
            "\xC3\x85"
            "bn");
  // Each literal is split after its escape because a hex escape takes in every following hex
  // digit. Without the split, the letter after the escape would be read as part of it.
  EXPECT_EQ(ByCode("de")->Open(),
            "\xC3\x96"
            "ffnen");
  EXPECT_EQ(ByCode("fr")->FolderShares(), "Partag\xC3\xA9s avec moi");
  EXPECT_EQ(ByCode("pl")->FolderShares(), "Udost\xC4\x99pnione mi");
  EXPECT_EQ(ByCode("pl")->PleaseSelectACustomStorageFolder(),
            "Prosz\xC4\x99 wybra\xC4\x87 folder niestandardowy");
}

TEST(TranslationTexts, EveryCodeHasItsFolderNames) {
  struct Row {
    const char* code;
    const char* home;
    const char* shares;
    const char* trash;
  };
  const Row rows[] = {
      {"da", "Dokumenter", "Delt med mig", "Papirkurv"},
      {"de", "Dokumente", "Mit mir geteilt", "Papierkorb"},
      {"en", "Documents", "Shared with me", "Trash"},
      {"es", "Documentos", "Compartido conmigo", "Papelera"},
      {"fr", "Documents", "Partag\xC3\xA9s avec moi", "Corbeille"},
      {"it", "Documenti", "Condivisi con me", "Cestino"},
      {"nl", "Documenten", "Met mij gedeeld", "Prullenbak"},
      {"pl", "Dokumenty", "Udost\xC4\x99pnione mi", "Kosz"},
      {"pt", "Documentos", "Compartilhado comigo", "Lixeira"},
  };
  for (const Row& r : rows) {
    const T* t = ByCode(r.code);
    ASSERT_NE(t, nullptr) << r.code;
    EXPECT_EQ(t->FolderHome(), r.home) << r.code;
    EXPECT_EQ(t->FolderShares(), r.shares) << r.code;
    EXPECT_EQ(t->FolderTrash(), r.trash) << r.code;
  }
  EXPECT_EQ(ByCode("zh"), nullptr);
  EXPECT_EQ(ByCode("EN"), nullptr);  // codes are matched after lower-casing by Choose only
}

#ifndef _WIN32
class LocaleEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each variable is cleared so a test sees only what it sets. TearDown brings back the saved
    // values.
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  void TearDown() override {
    // Variables are unset first so that one a test set, but which was not set before, does not
    // survive.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LocaleEnv, LanguageListComesBeforeTheFirstSetLocaleVariable) {
  setenv("LANGUAGE", "zh_CN:de_DE", 1);
  setenv("LC_MESSAGES", "it_IT.UTF-8", 1);  // LC_ALL unset: LC_MESSAGES is the one used
  setenv("LANG", "fr_FR.UTF-8", 1);
  // LANGUAGE splits at each colon. LANG is never read because LC_MESSAGES is set before it, and
  // Choose then skips zh_CN, which has no table, and takes de_DE.
  EXPECT_EQ(PreferredUILanguages(), (std::vector<std::string>{"zh_CN", "de_DE", "it_IT.UTF-8"}));
  EXPECT_EQ(&Choose(PreferredUILanguages()), ByCode("de"));
}

TEST_F(LocaleEnv, PosixLocaleNamesNoLanguage) {
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_TRUE(PreferredUILanguages().empty());
  Init();
  EXPECT_EQ(&Current(), ByCode("en"));
  setenv("LC_ALL", "es_ES.UTF-8", 1);
  // Init may run again. Each call replaces the current table, and LC_ALL now comes ahead of LANG.
  Init();
  EXPECT_EQ(&Current(), ByCode("es"));
  EXPECT_EQ(Current().FolderTrash(), "Papelera");
}
#endif

}  // namespace
}  // namespace translation
