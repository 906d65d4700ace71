// Filling a development server's drive with known content: the folders, files, shares and
// trashed items that a test or a demonstration starts from.
//
// Plant adds the items in the order given (folders, then files, then shares, then the moves
// into "/trash"), creating missing parent folders of files on the way; it stops at the first
// item the storage refuses and says which one. It is meant for a fresh drive: an item that
// already exists is refused like any other conflict.
//
// SampleDrive is the small drive that `scripts/run` serves: home folders with a few files of
// different sizes, a shared folder and a shared file, and two items in the trash.
//
// Plant uses the Storage like any request would and may run while the server serves.
#pragma once

#include <string>
#include <vector>

#include "tools/devserver/storage.h"
#include "x/errorx/errorx.h"

namespace devserver {

struct SeedFile {
  std::string path{};
  std::string content{};
};

struct Seed {
  std::vector<std::string> folders{};
  std::vector<SeedFile> files{};
  std::vector<NewShare> shares{};
  // Paths of planted items that are then moved into "/trash".
  std::vector<std::string> trashed{};
};

[[nodiscard]] errorx::Error Plant(Storage& storage, const Seed& seed);

Seed SampleDrive();

}  // namespace devserver
