// Internals of the Linux placeholder layer, shared by its source files.
//
// A placeholder is an ordinary file or folder carrying the extended attribute
// "user.kestrow.cf": pin state, in-sync state, flags, identity and the byte ranges whose data
// is on disk. Identities too large for the file system's attribute space are kept in a side
// store keyed by device and inode. Every read-modify-write of that attribute in this process
// goes through StateMutex().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace cfapi::linux_layer {

// A half-open byte range [begin, end).
struct Range {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Sorted, disjoint, merged ranges.
using RangeSet = std::vector<Range>;
void AddRange(RangeSet& set, Range r);
void RemoveRange(RangeSet& set, Range r);
// The parts of [r.begin, r.end) not covered by set.
RangeSet Missing(const RangeSet& set, Range r);
// Bytes of set inside [0, limit).
std::int64_t CoveredBytes(const RangeSet& set, std::int64_t limit);

inline constexpr std::uint32_t kStateAlwaysFull = 0x1;
inline constexpr std::uint32_t kStateIdentityAside = 0x2;  // set by the store only

struct PlaceholderState {
  CfPinState pin = CfPinStateUnspecified;
  CfInSyncState inSync = CfInSyncStateNotInSync;
  std::uint32_t flags = 0;
  Bytes identity;
  RangeSet onDisk;
};

// Encoded form of the attribute (identity inline); Decode returns nullopt on malformed input.
std::string EncodeState(const PlaceholderState& s, bool identityAside);
std::optional<PlaceholderState> DecodeState(const std::string& raw, bool* identityAside,
                                            std::uint32_t* identityLength);

std::mutex& StateMutex();

// nullopt when the item is not a placeholder.
errorx::Result<std::optional<PlaceholderState>> LoadState(int fd);
errorx::Error StoreState(int fd, const PlaceholderState& s);

// The HRESULT error of an errno value (HRESULT_FROM_WIN32 of the matching Windows error).
errorx::Error ErrnoError(int err);

// What a Handle points to on Linux.
struct LinuxHandle {
  int fd = -1;
  std::string path;  // absolute, resolved at open
  dev_t dev = 0;
  ino_t ino = 0;
  bool isDir = false;
  bool exclusive = false;
  bool isProtected = false;
};

inline LinuxHandle* FromHandle(Handle h) {
  return static_cast<LinuxHandle*>(h);
}

// Opens path (read-only, or read-write with write access for files), resolving it to an
// absolute path; registers an exclusive open when asked, failing with the sharing violation
// while another exclusive handle is open on the same file.
errorx::Result<LinuxHandle*> OpenHandle(std::string_view path, bool write, bool exclusive,
                                        bool isProtected);
void CloseLinuxHandle(LinuxHandle* h);

// Inode of the connected root that holds path, or 0.
std::int64_t SyncRootFileIdOf(const std::string& path);

// Fetches the missing parts of [offset, end) of a placeholder from the connected root's
// provider, returning once they are on disk or the request ended otherwise.
errorx::Error HydrateRanges(LinuxHandle& h, const PlaceholderState& state, std::int64_t size,
                            const RangeSet& missing);

}  // namespace cfapi::linux_layer
