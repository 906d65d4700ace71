// Package fileattr: the Windows attribute bits of a file (hidden, system, ...).
//
// On Windows Set and Get are SetFileAttributesW / GetFileAttributesW. On Linux the same bits are
// kept in the extended attribute "user.vantoro.attributes" (four bytes, little-endian) so that
// code which reads attributes back sees what was set; they change nothing else there. A file
// without that attribute reads as kNormal, a directory as kDirectory, as on Windows.
//
// Paths are UTF-8. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "x/errorx/errorx.h"

namespace fileattr {

inline constexpr std::uint32_t kReadOnly = 0x1;
inline constexpr std::uint32_t kHidden = 0x2;
inline constexpr std::uint32_t kSystem = 0x4;
inline constexpr std::uint32_t kDirectory = 0x10;
inline constexpr std::uint32_t kArchive = 0x20;
inline constexpr std::uint32_t kNormal = 0x80;

// Replaces the attribute bits of path with attrs. Setting the bits a file already has changes
// nothing and is reported to no watcher. The error carries the system's message.
errorx::Result<void> Set(const std::string& path, std::uint32_t attrs);

// The attribute bits of path.
errorx::Result<std::uint32_t> Get(const std::string& path);

}  // namespace fileattr
