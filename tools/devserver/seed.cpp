/*
 * Builds a drive's starting content by calling Storage one item at a time, the way requests would.
 * Plant wraps the whole run in Storage::Bulk, and PlantEach makes the folders, then writes the
 * files, adds the shares and finally moves items into "/trash". Items are moved only after
 * everything inside them exists. EnsureParents creates each missing folder below the top level on
 * the way, and it records what it has made in a set shared by the whole run. SampleDrive returns
 * the fixed content that the tests and the program plant.
 */
#include "tools/devserver/seed.h"

#include <chrono>
#include <set>

namespace devserver {

namespace {

// Builds messages like "error planting file /home/a.txt: <status> <message>", so that a failure
// names the kind of item and its path.
errorx::Error Refused(std::string_view what, const std::string& path, const Failure& f) {
  return errorx::New(std::string("error planting ") + std::string(what) + " " + path + ": " +
                     std::to_string(f.status) + " " + f.message);
}

// Creates every missing folder above path (not path itself).
errorx::Error EnsureParents(Storage& storage, const std::string& path,
                            std::set<std::string>& made) {
  std::vector<std::string> chain;
  // Walks upward from the parent and stops before any top-level folder, whose parent is "/". For
  // "/home/Projects/kestrow/notes/big.log" it collects notes, kestrow and Projects but not
  // "/home", which must already exist.
  for (std::string p = ParentOf(path); p != "/" && ParentOf(p) != "/"; p = ParentOf(p)) {
    chain.push_back(p);
  }
  // Goes from the outermost folder inward, so that each folder is created under a parent that
  // exists. Folders that already exist are skipped, not refused.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (made.contains(*it) || storage.Metadata(*it)) continue;
    if (auto ok = storage.CreateFolder(*it); !ok) return Refused("folder", *it, ok.error());
    made.insert(*it);
  }
  return {};
}

errorx::Error PlantEach(Storage& storage, const Seed& seed) {
  std::set<std::string> made;
  for (const auto& folder : seed.folders) {
    if (auto err = EnsureParents(storage, folder, made)) return err;
    // A folder may already have been made as the parent of an earlier one, and creating it again
    // would be refused.
    if (made.contains(folder)) continue;
    if (auto ok = storage.CreateFolder(folder); !ok) return Refused("folder", folder, ok.error());
    made.insert(folder);
  }
  // One millisecond timestamp, taken once, is given to every planted file.
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  for (const auto& file : seed.files) {
    if (auto err = EnsureParents(storage, file.path, made)) return err;
    auto upload = storage.BeginUpload();
    if (!upload) return Refused("file", file.path, upload.error());
    if (!(*upload)->Write(file.content.data(), file.content.size())) {
      return errorx::New("error planting file " + file.path + ": write failed");
    }
    if (auto ok = storage.CommitFile(file.path, **upload, now, true); !ok) {
      return Refused("file", file.path, ok.error());
    }
  }
  for (const auto& share : seed.shares) {
    if (auto ok = storage.AddShare(share); !ok) return Refused("share", share.id, ok.error());
  }
  for (const auto& path : seed.trashed) {
    if (auto ok = storage.Move(path, "/trash", ""); !ok) return Refused("trash", path, ok.error());
  }
  return {};
}

}  // namespace

errorx::Error Plant(Storage& storage, const Seed& seed) {
  errorx::Error err;
  // The lambda reports success even when planting stops, so Bulk's outcome reflects only its own
  // saving. The planting error is captured in err and is checked first.
  auto saved = storage.Bulk([&]() -> Outcome<void> {
    err = PlantEach(storage, seed);
    return {};
  });
  if (err) return err;
  if (!saved) return errorx::New("error saving the planted drive: " + saved.error().message);
  return {};
}

Seed SampleDrive() {
  Seed s;
  s.folders = {"/home/Documents", "/home/Pictures", "/home/Projects/kestrow/notes"};
  std::string big;
  // 4096 lines of 23 bytes plus the digits of i make the file 109482 bytes long.
  for (int i = 0; i < 4096; ++i) big += "line " + std::to_string(i) + " of a larger file\n";
  s.files = {
      {"/home/README.txt", "Welcome to your Vantoro Kestrow drive.\n"},
      {"/home/Documents/letter.txt", "Dear reader,\nthis file came from the server.\n"},
      {"/home/Documents/empty.txt", ""},
      {"/home/Documents/report.csv", "quarter,amount\nQ1,100\nQ2,250\n"},
      {"/home/Pictures/notes.md", "# Pictures\nNothing to see yet.\n"},
      {"/home/Projects/kestrow/notes/big.log", big},
      {"/home/old-draft.txt", "A draft that was thrown away.\n"},
      {"/home/Documents/old-folder/kept.txt", "In a folder that was thrown away.\n"},
  };
  s.shares = {
      {.id = "s1", .name = "Team", .folder = true, .content = ""},
      {.id = "s2", .name = "handbook.txt", .readOnly = true, .content = "Shared with you.\n"},
  };
  // old-folder is never listed as a folder; it exists only because kept.txt's parents were created
  // on the way.
  s.trashed = {"/home/old-draft.txt", "/home/Documents/old-folder"};
  return s;
}

}  // namespace devserver
