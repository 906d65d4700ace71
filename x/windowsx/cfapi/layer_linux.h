// Internals of the Linux placeholder layer, shared by its source files.
//
// A placeholder is an ordinary file or folder carrying the extended attribute
// "user.kestrow.cf": pin state, in-sync state, flags, identity and the byte ranges whose data
// is on disk. Identities too large for the file system's attribute space are kept in a side
// store keyed by device and inode. Every read-modify-write of that attribute in this process
// holds the file's state lock (StateMutexOf); no code holds two of them at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "x/errorx/errorx.h"
#include "x/fdx/fdx.h"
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

// The extended attribute that makes a file or folder a placeholder.
inline constexpr const char* kStateAttribute = "user.kestrow.cf";

inline constexpr std::uint32_t kStateAlwaysFull = 0x1;
inline constexpr std::uint32_t kStateIdentityAside = 0x2;  // set by the store only

struct PlaceholderState {
  CfPinState pin = CfPinStateUnspecified;
  CfInSyncState inSync = CfInSyncStateNotInSync;
  std::uint32_t flags = 0;
  Bytes identity;
  RangeSet onDisk;
  // Ranges into which `writer` (a process of this layer, see ThisWriter) is writing fetched data
  // that it has not recorded in onDisk yet. Stored before the first byte is written: whatever
  // lies there once that process is gone is a cut-off transfer of the layer, never data of a
  // program, and is thrown away (see DiscardCutOffWrites).
  std::uint32_t writer = 0;
  // TimeTag of the file's modification time when the list was made (the layer keeps that time
  // while it writes): a different time later means a program wrote to the file meanwhile.
  std::uint32_t writingTime = 0;
  RangeSet writing;
};

// A 32-bit tag of a modification time, stored with the ranges being written.
std::uint32_t TimeTag(const timespec& t);

// The number that marks this process's writes in a record: random, never 0.
std::uint32_t ThisWriter();

// Encoded form of the attribute (identity inline); Decode returns nullopt on malformed input.
std::string EncodeState(const PlaceholderState& s, bool identityAside);
std::optional<PlaceholderState> DecodeState(const std::string& raw, bool* identityAside,
                                            std::uint32_t* identityLength);

// What a raw attribute value (the bytes of "user.kestrow.cf", none when the file has no such
// attribute) says about access to [want.begin, want.end): kUnknown for a record that cannot be
// decoded. Allocates nothing, so the access guardian can run it on every event cheaply.
enum class Coverage { kNotPlaceholder, kOnDisk, kMissing, kUnknown };
Coverage RawStateCovers(const char* raw, std::size_t size, Range want);

// The lock of the state of the file with this device and inode. Locks are shared between
// files (a fixed set): never take a second one while holding one.
std::mutex& StateMutexOf(dev_t dev, ino_t ino);
std::mutex& StateMutexOf(const struct stat& st);

// nullopt when the item is not a placeholder.
errorx::Result<std::optional<PlaceholderState>> LoadState(int fd);
errorx::Error StoreState(int fd, const PlaceholderState& s);

// The HRESULT error of an errno value (HRESULT_FROM_WIN32 of the matching Windows error).
errorx::Error ErrnoError(int err);

// Whether a new file is linked under its name through its own descriptor (where the kernel
// allows it, the default) or through its /proc entry. Tests use it to check both ways.
void LinkThroughDescriptor(bool direct);

// A folder opened once to reach its entries from (FolderStates). The pin state it passes on to
// the entries that inherit theirs is looked up when first asked for, and then kept.
struct OpenFolder {
  fdx::Fd fd;
  std::string path;  // absolute, resolved at open
  std::once_flag pinOnce;
  CfPinState pin = CfPinStateInherit;
};

// What a Handle points to on Linux.
struct LinuxHandle {
  int fd = -1;
  std::string path;  // absolute, resolved at open
  dev_t dev = 0;
  ino_t ino = 0;
  bool isDir = false;
  bool exclusive = false;
  bool isProtected = false;
  // The folder the item was opened through, when it was (FolderStates::OpenEntry).
  std::shared_ptr<OpenFolder> folder;
};

inline LinuxHandle* FromHandle(Handle h) {
  return static_cast<LinuxHandle*>(h);
}

// Opens path (read-only; with write access a file must be writable), resolving it to an
// absolute path; registers an exclusive open when asked, failing with the sharing violation
// while another exclusive handle is open on the same file. Only files and folders are opened:
// a symbolic link, FIFO, socket or device is refused (access denied) without being opened for
// reading. Below a connected root nothing is followed out of the root, and the file is reached
// the way the layer reaches it (see OpenItem).
errorx::Result<LinuxHandle*> OpenHandle(std::string_view path, bool write, bool exclusive,
                                        bool isProtected);
void CloseLinuxHandle(LinuxHandle* h);

// Opens an item the way the layer reaches it: below a connected root through the root's own
// descriptor (so no access of the layer waits on the on-demand hook) with no symbolic link
// followed anywhere below the root; elsewhere by its path without following a final link. Only
// regular files and folders are opened. *abs receives the absolute path.
errorx::Result<fdx::Fd> OpenItem(std::string_view path, int flags, std::string* abs);

// A second descriptor of the same open file with other flags (O_WRONLY, O_RDWR): it reaches the
// file however it was renamed meanwhile, through the same mount.
errorx::Result<fdx::Fd> Reopen(int fd, int flags);

// The root's descriptor to open items below it with, and path relative to it; an invalid
// descriptor when path is below no connected root. Defined with the connections.
fdx::Fd RootFdFor(const std::string& absPath, std::string* relative);

// The record of a placeholder also covers every byte from `size` on: bytes that appear beyond
// the size the layer knows are written by whoever grew the file, never missing data.
void CoverTail(PlaceholderState& s, std::int64_t size);

// True when a name is one Windows refuses for a file or folder; such names are refused here
// too, so that the sync root holds the same items on both platforms.
bool ReservedName(std::string_view name);

// Frees the ranges of the file behind fd (whose ends reach the end of the file's last block when
// they reach its end) and keeps its modification time: taking data away is no edit. Through a
// second descriptor opened for writing when reopen is set (fd is read-only, or one of the
// layer's own), through fd itself otherwise (an access event's descriptor, whose writes raise no
// events while a new open of it would).
errorx::Error PunchHoles(int fd, const RangeSet& ranges, bool reopen);

// A record that still lists ranges being written by a process that is gone (killed while it
// fetched) has data there that nobody recorded: those ranges are freed again (they read as
// missing and are fetched anew) and the list is dropped, instead of that data counting as a
// program's edit. When the file's time has changed since the list was made, a program wrote to
// it meanwhile: nothing is freed (no program data is ever thrown away) and only the list goes.
// True when s changed and needs storing. Called with the file's state lock held.
bool DiscardCutOffWrites(int fd, bool reopen, PlaceholderState& s, const std::string& path);

// The modification time of fd is put back to `mtime` (nanoseconds since the epoch).
errorx::Error RestoreModificationTime(int fd, const timespec& mtime);

// Raised around the layer's own data changes of a connected root's file: the file is no
// longer wholly on disk (drop the mark that lets accesses through), or is again.
void DataRemoved(int fd, const std::string& path);
void DataComplete(int fd, const std::string& path);

// Whether the connected root holding path has the on-demand hook (true outside every root:
// nothing there is protected by this layer anyway).
bool OnDemandAvailableFor(const std::string& path);

// Test seam: told when another program starts waiting for data (with its process id) and when
// a modification by another program has been handled (with the file's path).
struct HookObserver {
  std::function<void(pid_t)> Waiting;
  std::function<void(const std::string&)> Modified;
};
void SetHookObserver(HookObserver o);

// The process id of the access guardian of a connected root (see guardian_linux.h), or 0 when
// it has none.
pid_t GuardianPidFor(CfConnectionKey key);

// Inode of the connected root that holds path, or 0.
std::int64_t SyncRootFileIdOf(const std::string& path);

// The data that running fetches of the file behind h have written and not yet recorded: on
// disk already, and read by programs, before its fetch ends.
RangeSet ArrivedData(const LinuxHandle& h);

// Fetches the missing parts of [offset, end) of a placeholder from the connected root's
// provider, returning once they are on disk or the request ended otherwise.
errorx::Error HydrateRanges(LinuxHandle& h, Range want);

// Fetches all data of a file that is not yet linked into the tree (fd, the name it will get)
// from the provider of the connected root holding that name.
errorx::Error HydrateUnlinked(int fd, const std::string& path, std::int64_t size);

}  // namespace cfapi::linux_layer
