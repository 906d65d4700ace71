/*
 * Defines the file API's error sentinels and small helpers on its records: a child's local name, a
 * test of whether a share name can be addressed, a change test between two folder listings, and
 * access to the common fields of a file-or-folder variant.
 */
#include "app/internal/api/api.h"

namespace api {

const errorx::Error ErrFileNotFound = errorx::Sentinel("File not found");
const errorx::Error ErrFileAlreadyExist = errorx::Sentinel("File already exist");
// MultipartUploader::Read wraps this when a part body ends before, or runs past, its declared
// size.
const errorx::Error ErrFileSizeChanged = errorx::Sentinel("file size changed during upload");

std::string FolderChild::GetLocalName() const {
  // With an id, the local name is the id plus the extension after the last dot: Name "report.pdf"
  // with ID "abc" gives "abc.pdf", and Name "README" gives "abc".
  if (!ID) return Name;
  auto dot = Name.rfind('.');
  return dot == std::string::npos ? *ID : *ID + Name.substr(dot);
}

bool IsAddressableShareName(std::string_view localName) {
  auto dot = localName.rfind('.');
  std::string_view id = dot == std::string_view::npos ? localName : localName.substr(0, dot);
  // Both the whole name and the part before the last dot are checked, so "..txt" (id ".") is
  // refused as well as ".." itself.
  return localName != "." && localName != ".." && id != "." && id != "..";
}

bool Folder::IsChanged(const Folder& other) const {
  if (Name != other.Name || Owner != other.Owner || Type != other.Type ||
      CreatedAt != other.CreatedAt || ModifiedAt != other.ModifiedAt ||
      DeletedAt != other.DeletedAt || OldPath != other.OldPath || Shared != other.Shared ||
      ReadOnly != other.ReadOnly || Children.size() != other.Children.size()) {
    return true;
  }
  // Children are compared position by position, so the same children in another order count as a
  // change.
  for (std::size_t i = 0; i < Children.size(); ++i) {
    const auto& a = Children[i];
    const auto& b = other.Children[i];
    if (a.Name != b.Name || a.Type != b.Type || a.ReadOnly != b.ReadOnly || a.Shared != b.Shared ||
        a.OldPath != b.OldPath || a.Size != b.Size || a.Etag != b.Etag || a.ID != b.ID) {
      return true;
    }
  }
  return false;
}

const FileSystemItem& IFileSystemItem::Base() const {
  if (const auto* folder = std::get_if<Folder>(&item_)) return *folder;
  return std::get<FileSystemItem>(item_);
}

}  // namespace api
