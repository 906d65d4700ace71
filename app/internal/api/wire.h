// How the file API client writes requests and reads answers: item paths, URL escaping, the
// Range header, JSON payloads and the decoding of metadata. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/api/api.h"
#include "x/errorx/errorx.h"

namespace api {

// Normalises an item path lexically ("//", ".", ".." and a trailing "/"; never above "/"), then
// turns the local name of a shared entry back into its id: below "/shares" the second segment
// loses its extension, so "/shares/3f2a.pdf/doc.txt" becomes "/shares/3f2a/doc.txt".
std::string cleanPath(std::string_view path);

// Percent-encodes each "/"-separated segment of path (letters, digits and "-_.~$&+:=@" stay).
std::string escapePath(std::string_view path);

// "bytes=<offset>-" when length <= 0, else "bytes=<offset>-<offset+length-1>".
std::string rangeHeader(std::int64_t offset, std::int64_t length);

// The body of a move or rename: {"path":...,"name":...}.
std::string deletePayload(std::string_view newParent, std::string_view newName);

// The JSON part of an upload; without type when type is empty.
std::string createFilePayload(std::string_view type, std::uint64_t size,
                              std::string_view modifiedAt);

// A file's base name made safe for the filename parameter of a part header: double quotes,
// backslashes and control characters (CR and LF among them) are percent-encoded, so the name can
// neither end the quoted string nor start a new header line.
std::string quoteFilename(std::string_view name);

// Decodes a 200 answer of a metadata read of cleanedPath.
errorx::Result<IFileSystemItem> decodeMetadata(std::string_view body, std::string_view cleanedPath);

}  // namespace api
