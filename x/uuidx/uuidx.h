// Package uuidx: random (version 4) UUIDs and random bytes from the operating system's
// cryptographic source.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "x/errorx/errorx.h"

namespace uuidx {

// Fills out with cryptographically secure random bytes.
errorx::Result<void> RandomBytes(std::span<std::byte> out);

// A new version-4 UUID in its canonical 36-character lower-case text, 8-4-4-4-12.
errorx::Result<std::string> NewV4();

}  // namespace uuidx
