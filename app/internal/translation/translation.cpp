/*
 * Holds the nine built-in language tables as constant objects and picks the current one. Each
 * table keeps views of string literals in a Texts record and returns them through T's methods.
 * kByCode maps codes to those objects and ByCode scans it. Choose feeds it the first two
 * lower-cased letters of each preferred name, and Init publishes the result through an atomic
 * pointer that Current reads.
 */
#include "app/internal/translation/translation.h"

#include <array>
#include <atomic>
#include <utility>

namespace translation {
namespace {

// The fields follow T's methods in order. Each table below fills them by position, so an argument
// out of place puts a text under the wrong method.
struct Texts {
  std::string_view folderHome, folderShares, folderTrash, open, start, pause, quit,
      pleaseSelectACustomStorageFolder;
};

class table final : public T {
 public:
  explicit constexpr table(Texts t) : t_(t) {}
  std::string_view FolderHome() const override { return t_.folderHome; }
  std::string_view FolderShares() const override { return t_.folderShares; }
  std::string_view FolderTrash() const override { return t_.folderTrash; }
  std::string_view Open() const override { return t_.open; }
  std::string_view Start() const override { return t_.start; }
  std::string_view Pause() const override { return t_.pause; }
  std::string_view Quit() const override { return t_.quit; }
  std::string_view PleaseSelectACustomStorageFolder() const override {
    return t_.pleaseSelectACustomStorageFolder;
  }

 private:
  Texts t_;
};

// Every table has static storage, so the references and pointers handed out by ByCode, Choose and
// Current stay valid for the whole process.
const table translationDa({"Dokumenter", "Delt med mig", "Papirkurv", "Åbn", "Start", "Pause",
                           "Afslut", "Vælg venligst en brugerdefineret mappe"});
const table translationDe({"Dokumente", "Mit mir geteilt", "Papierkorb", "Öffnen", "Starten",
                           "Halten", "Beenden",
                           "Bitte wählen Sie einen benutzerdefinierten Ordner"});
const table translationEn({"Documents", "Shared with me", "Trash", "Open", "Start", "Pause", "Quit",
                           "Please select a custom folder"});
const table translationEs({"Documentos", "Compartido conmigo", "Papelera", "Abrir", "Iniciar",
                           "Pausa", "Salir", "Por favor, seleccione una carpeta personalizada"});
const table translationFr({"Documents", "Partagés avec moi", "Corbeille", "Ouvrir", "Démarrer",
                           "Pause", "Quitter", "Veuillez sélectionner un dossier personnalisé"});
const table translationIt({"Documenti", "Condivisi con me", "Cestino", "Apri", "Avvia", "Pausa",
                           "Esci", "Si prega di selezionare una cartella personalizzata"});
const table translationNl({"Documenten", "Met mij gedeeld", "Prullenbak", "Openen", "Starten",
                           "Pauze", "Afsluiten", "Selecteer een aangepaste map"});
const table translationPl({"Dokumenty", "Udostępnione mi", "Kosz", "Otwórz", "Start", "Pauza",
                           "Zamknij", "Proszę wybrać folder niestandardowy"});
const table translationPt({"Documentos", "Compartilhado comigo", "Lixeira", "Abrir", "Iniciar",
                           "Pausa", "Sair", "Por favor, selecione uma pasta personalizada"});

// Adding a language takes a table above, an entry here and a larger array size. ByCode compares
// codes exactly, so "EN" finds nothing.
constexpr std::array<std::pair<std::string_view, const table*>, 9> kByCode{{
    {"da", &translationDa},
    {"de", &translationDe},
    {"en", &translationEn},
    {"es", &translationEs},
    {"fr", &translationFr},
    {"it", &translationIt},
    {"nl", &translationNl},
    {"pl", &translationPl},
    {"pt", &translationPt},
}};

// Written once by Init before other threads run; atomic so that a late reader is still sound.
std::atomic<const T*> gCurrent{&translationEn};

// Only ASCII letters change. Any other byte, including part of a multi-byte UTF-8 character, is
// returned unchanged and so never matches a code.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

const T* ByCode(std::string_view code) {
  for (const auto& [c, t] : kByCode) {
    if (c == code) return t;
  }
  return nullptr;
}

const T& Choose(std::span<const std::string> preferredLanguages) {
  for (const std::string& name : preferredLanguages) {
    if (name.size() < 2) continue;
    // Only the first two characters count: "pt_BR.UTF-8" gives "pt" and "DE-de" gives "de".
    const char code[2] = {lower(name[0]), lower(name[1])};
    if (const T* t = ByCode(std::string_view(code, 2))) return *t;
  }
  return translationEn;
}

void Init() {
  const std::vector<std::string> preferred = PreferredUILanguages();
  // The release store pairs with the acquire load in Current, so a thread that sees the new
  // pointer also sees the table it points at.
  gCurrent.store(&Choose(preferred), std::memory_order_release);
}

const T& Current() {
  return *gCurrent.load(std::memory_order_acquire);
}

}  // namespace translation
