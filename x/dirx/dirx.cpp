/*
 * Builds the host-independent parts of dirx on top of Stat, MakeFolder and Dir: splitting and
 * joining paths by the host's separators, making nested folders, and walking files. MakeFolders
 * recurses up to the first ancestor it can make, then makes each folder on the way back down.
 * WalkFiles keeps its own stack of folders, so a deep tree costs heap memory rather than call
 * depth.
 */
#include "x/dirx/dirx.h"

#include <utility>

namespace dirx {

const errorx::Error ErrNotExist = errorx::Sentinel("file does not exist");
const errorx::Error ErrExist = errorx::Sentinel("file already exists");

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool isSeparator(char c) {
  return c == '\\' || c == '/';
}
// "C:\": a drive's root keeps its separator.
bool isDriveRoot(std::string_view p) {
  return p.size() == 3 && p[1] == ':' && isSeparator(p[2]);
}
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) {
  return c == '/';
}
bool isDriveRoot(std::string_view) {
  return false;
}
#endif

std::string withoutTrailingSeparators(std::string p) {
  while (p.size() > 1 && isSeparator(p.back()) && !isDriveRoot(p)) p.pop_back();
  return p;
}

// The folder holding p (without trailing separators), or "" when p names no parent.
std::string parentOf(const std::string& p) {
  // On Windows both '\' and '/' split a path; elsewhere only '/' does.
  const auto pos = p.find_last_of(kSeparator == '/' ? "/" : "\\/");
  if (pos == std::string::npos) return "";
  if (pos == 0) return p.substr(0, 1);  // "/a" (and "\a" on Windows): the root
  std::string parent = p.substr(0, pos);
  // Splitting "C:\a" leaves "C:", which names the drive's current folder, so the separator is put
  // back to get the drive's root "C:\".
  if (parent.size() == 2 && parent[1] == ':') parent.push_back(kSeparator);  // "C:\a"
  return withoutTrailingSeparators(std::move(parent));
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string p = folder;
  // A separator is added only when the folder doesn't already end in one: "/" with "a" gives "/a",
  // and "x" with "a" gives "x/a".
  if (!p.empty() && !isSeparator(p.back())) p.push_back(kSeparator);
  p.append(name);
  return p;
}

bool isFolder(const std::string& path) {
  auto info = Stat(path);
  return info && info->Dir;
}

}  // namespace

errorx::Error MakeFolders(const std::string& path) {
  const std::string p = withoutTrailingSeparators(path);
  errorx::Error err = MakeFolder(p);
  if (!err) return {};
  if (errorx::Is(err, ErrExist)) {
    // ErrExist is reported for any taken name, so only an existing folder counts as success.
    if (isFolder(p)) return {};
    return errorx::New("mkdir " + p + ": not a folder");
  }
  if (!errorx::Is(err, ErrNotExist)) return err;
  const std::string parent = parentOf(p);
  // There is nothing above to make: a bare name has parent "", and "/" has parent "/" itself, so
  // the original error stands.
  if (parent.empty() || parent == p) return err;
  if (auto up = MakeFolders(parent)) return up;
  err = MakeFolder(p);
  // Another program may have made it in between.
  if (!err || (errorx::Is(err, ErrExist) && isFolder(p))) return {};
  return err;
}

errorx::Error WalkFiles(const std::string& root,
                        const std::function<errorx::Error(const std::string& path)>& visit) {
  auto top = Stat(root);
  if (!top) return top.error();
  if (top->Special) return {};
  if (!top->Dir) return visit(root);
  // Folders still to read, the next one last.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    // A vanished root is an error, while a subfolder removed after its parent was listed is passed
    // over.
    const bool isRoot = folder == root;
    auto dir = Dir::Open(folder);
    if (!dir) {
      if (!isRoot && errorx::Is(dir.error(), ErrNotExist)) continue;
      return dir.error();
    }
    auto names = dir->Names();
    if (!names) {
      if (!isRoot && errorx::Is(names.error(), ErrNotExist)) continue;
      return names.error();
    }
    std::vector<std::string> folders;
    for (const auto& name : *names) {
      auto info = dir->StatChild(name);
      if (!info) {
        if (errorx::Is(info.error(), ErrNotExist)) continue;
        return info.error();
      }
      if (info->Special) continue;
      std::string path = joined(folder, name);
      if (info->Dir) {
        folders.push_back(std::move(path));
      } else if (auto err = visit(path)) {
        return err;
      }
    }
    // Pushing in reverse puts the first listed subfolder on top of the stack, so subfolders are
    // entered in the order of Names.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return {};
}

}  // namespace dirx
