// Package translation: the few texts the back end shows itself (the tray menu, the folder
// dialog's title, the names of the special folders of the sync root) in the language of the
// user interface.
//
// Nine languages are built in, keyed by their two-letter code (da, de, en, es, fr, it, nl, pl,
// pt). The current translation is chosen once at process start from the user's preferred UI
// languages (Windows: GetUserPreferredUILanguages; elsewhere the locale environment: each entry
// of LANGUAGE, then LC_ALL, LC_MESSAGES and LANG): the first language whose first two letters,
// lower-cased, name a built-in table wins; English when none does.
//
// Texts are UTF-8 and live for the whole process. Init runs once before any other thread starts;
// Current may then be read from any thread without a lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace translation {

// The texts of one language.
class T {
 public:
  virtual ~T() = default;
  virtual std::string_view FolderHome() const = 0;
  virtual std::string_view FolderShares() const = 0;
  virtual std::string_view FolderTrash() const = 0;
  virtual std::string_view Open() const = 0;
  virtual std::string_view Start() const = 0;
  virtual std::string_view Pause() const = 0;
  virtual std::string_view Quit() const = 0;
  virtual std::string_view PleaseSelectACustomStorageFolder() const = 0;
};

// The built-in table of a two-letter code ("de"), or null when there is none.
const T* ByCode(std::string_view code);

// The table for the first of the preferred language names ("fr-CA", "DE-de", "pt_BR.UTF-8")
// that matches a built-in code by its first two letters, case-insensitively; English otherwise.
const T& Choose(std::span<const std::string> preferredLanguages);

// The user's preferred UI languages, most preferred first, as the platform reports them. An
// empty list when the platform reports none or cannot be asked.
std::vector<std::string> PreferredUILanguages();

// Chooses the current translation from PreferredUILanguages(). Called once at start; until it
// runs, Current() is English.
void Init();

// The current translation.
const T& Current();

}  // namespace translation
