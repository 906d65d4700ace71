/*
 * Implements the status, pin, unpin and hydrate path commands on top of the Cloud Files layer
 * wrapped by cfapi. RunPathCommand makes the path absolute and strips a trailing separator, then
 * dispatches on the verb. Status and hydrate read the item through ReadItemState, which joins a
 * dirx stat with placeholder info. Pin and unpin open the item with a write oplock and set its pin
 * state, recursively for folders. Hydrate asks the layer for a file's data and, when no provider
 * serves the root in this process, reads the file through instead, then checks how many bytes
 * reached the disk.
 */
#include "app/cmd/kestrow/placeholders.h"

#include <filesystem>

#include "app/cmd/kestrow/sync_state.h"
#include "app/cmd/kestrow/system.h"
#include "x/dirx/dirx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Maps the layer's pin state to the word that status prints and ItemState.pin holds; any value not
// listed reads as "unspecified".
std::string PinName(cfapi::CfPinState s) {
  switch (s) {
    case cfapi::CfPinStatePinned:
      return "pinned";
    case cfapi::CfPinStateUnpinned:
      return "unpinned";
    case cfapi::CfPinStateInherit:
      return "inherited";
    case cfapi::CfPinStateExcluded:
      return "excluded";
    default:
      return "unspecified";
  }
}

// Gives "1 byte" but "0 bytes" and "7 bytes".
std::string Bytes(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

errorx::Error SetPin(const std::string& path, cfapi::CfPinState state) {
  auto info = dirx::Stat(path);
  // A failed stat counts as not a folder, so no recursion flag is set.
  const bool dir = info && info->Dir;
  auto h = cfapi::CfOpenFileWithOplock(path, cfapi::CfOpenFileFlagWriteAccess);
  if (!h) return errorx::Wrap(path + ": %w", h.error());
  if (auto err = cfapi::CfSetPinState(h->Get(), state,
                                      dir ? cfapi::CfSetPinFlagRecurse : cfapi::CfSetPinFlagNone)) {
    return errorx::Wrap(path + ": %w", err);
  }
  return {};
}

errorx::Error HydrateFile(const std::string& path) {
  auto before = ReadItemState(path);
  if (!before) return before.error();
  // Ordinary files, and placeholders whose onDisk already reaches size, need nothing; an empty
  // placeholder has 0 >= 0 and returns here.
  if (!before->placeholder || before->onDisk >= before->size) return {};
  {
    auto h = cfapi::CfOpenFileWithOplock(path, cfapi::CfOpenFileFlagNone);
    if (!h) return errorx::Wrap(path + ": %w", h.error());
    // Offset 0 with length -1 asks for the whole file.
    auto done = cfapi::CfHydratePlaceholder(h->Get(), 0, -1, 0, false);
    if (done) return {};
    // Only the error that no provider is running for the root falls back to reading; any other
    // failure is returned with the path.
    if (!cfapi::ErrCloudProviderNotRunning.Is(done.error())) {
      return errorx::Wrap(path + ": %w", done.error());
    }
  }
  // A synchronisation that serves the root on demand fetches every range the read asks for.
  if (ReadThrough(path)) return errorx::New(path + ": its data could not be fetched");
  // The state is read again because a read-through can return without all data landing; a 7-byte
  // file with 0 on disk gives "7 bytes still missing".
  auto after = ReadItemState(path);
  if (!after) return after.error();
  if (after->onDisk < after->size) {
    return errorx::New(path + ": " + Bytes(after->size - after->onDisk) +
                       " still missing; is `kestrow sync` running for this folder?");
  }
  return {};
}

}  // namespace

// Builds the state in two steps: stat gives existence, kind and size, with onDisk preset to size
// so that ordinary files count as fully on disk; placeholder info then fills pin, sync state and,
// for files, the real on-disk size. A file that is not a cloud file returns the stat-only state,
// and folders keep size and onDisk at 0.
errorx::Result<ItemState> ReadItemState(const std::string& path) {
  ItemState s;
  auto st = dirx::Stat(path);
  if (!st) {
    if (errorx::Is(st.error(), dirx::ErrNotExist)) {
      return errorx::Fail(errorx::New(path + ": no such file or folder"));
    }
    return errorx::Fail(st.error());
  }
  s.exists = true;
  s.dir = st->Dir;
  // Links, pipes and other special entries are refused here, before any handle is opened on them.
  if (st->Special) return errorx::Fail(errorx::New(path + ": neither a file nor a folder"));
  if (!s.dir) s.size = st->Size;
  s.onDisk = s.size;
  auto h = cfapi::OpenFileForCfGetPlaceholderInfo(path);
  if (!h) return errorx::Fail(errorx::Wrap(path + ": %w", h.error()));
  auto info = cfapi::CfGetPlaceholderInfo(h->Get());
  if (!info) {
    if (cfapi::ErrNotACloudFile.Is(info.error())) return s;
    return errorx::Fail(errorx::Wrap(path + ": %w", info.error()));
  }
  s.placeholder = true;
  s.pin = PinName(info->PinState);
  s.inSync = info->InSyncState == cfapi::CfInSyncStateInSync;
  if (!s.dir) s.onDisk = static_cast<std::uint64_t>(info->OnDiskDataSize);
  return s;
}

// Pin and sync lines appear only for placeholders and the byte line only for files; every line
// ends in a newline.
std::string DescribeItem(const std::string& path, const ItemState& s) {
  std::string out = path + "\n";
  out += std::string("  kind:        ") + (s.dir ? "folder" : "file") + "\n";
  out += std::string("  placeholder: ") + (s.placeholder ? "yes" : "no") + "\n";
  if (s.placeholder) {
    out += "  pin state:   " + s.pin + "\n";
    out += std::string("  in sync:     ") + (s.inSync ? "yes" : "no") + "\n";
  }
  if (!s.dir) {
    out += "  on disk:     " + Bytes(s.onDisk) + " of " + Bytes(s.size) + "\n";
  }
  return out;
}

errorx::Result<std::string> RunPathCommand(const PathCommand& cmd) {
  std::error_code ec;
  // The error_code overload keeps absolute from throwing.
  std::string path = Utf8(fs::absolute(FsPath(cmd.path), ec).lexically_normal());
  // Drops one trailing separator so that "docs/folder/" is reported as "docs/folder"; a lone "/"
  // is kept.
  if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  switch (cmd.verb) {
    case PathCommand::Verb::Status: {
      auto s = ReadItemState(path);
      if (!s) return errorx::Fail(s.error());
      std::string out = DescribeItem(path, *s);
      // Folders also get the description of a synchronisation of that path when DescribeSyncOf
      // finds one; its failure is ignored.
      if (s->dir) {
        auto sync = DescribeSyncOf(path);
        if (sync) out += *sync;
      }
      return out;
    }
    case PathCommand::Verb::Pin:
    case PathCommand::Verb::Unpin: {
      const bool pin = cmd.verb == PathCommand::Verb::Pin;
      if (auto err = SetPin(path, pin ? cfapi::CfPinStatePinned : cfapi::CfPinStateUnpinned)) {
        return errorx::Fail(err);
      }
      return path + (pin ? ": pinned; the running synchronisation keeps it on this device\n"
                         : ": unpinned; the running synchronisation frees its space\n");
    }
    case PathCommand::Verb::Hydrate: {
      auto s = ReadItemState(path);
      if (!s) return errorx::Fail(s.error());
      // Counts the files that end up fully on disk, including those that needed nothing.
      std::uint64_t files = 0;
      if (!s->dir) {
        if (auto err = HydrateFile(path)) return errorx::Fail(err);
        files = 1;
      } else {
        // The walk stops at the first file whose hydration fails and returns that error, so the
        // count so far is not printed.
        if (auto err = dirx::WalkFiles(path, [&](const std::string& file) {
              if (auto hydrate = HydrateFile(file)) return hydrate;
              ++files;
              return errorx::Error{};
            })) {
          return errorx::Fail(err);
        }
      }
      return path + ": " + std::to_string(files) + (files == 1 ? " file" : " files") +
             " on this device\n";
    }
  }
  // Reached only with a verb value outside the enum.
  return errorx::Fail(errorx::New("unknown command"));
}

}  // namespace kestrow
