// The operating system's side of the command-line client: the few calls whose form differs
// between Linux and Windows (system_linux.cpp, system_windows.cpp). Paths and texts are UTF-8
// on both; on Windows every call goes through the wide ("W") API, so names outside the ANSI code
// page work, and the file calls below take the long form of their path, so they work past
// MAX_PATH too.
//
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "x/errorx/errorx.h"

namespace kestrow {

// A UTF-8 path as the file-system library takes it, and back.
std::filesystem::path FsPath(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

// The program's arguments after its name, as UTF-8 (on Windows from the wide command line, not
// from argv, which holds them in the ANSI code page).
std::vector<std::string> Arguments(int argc, char** argv);
// A variable of the environment as UTF-8, or nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);

// Prepares standard output for UTF-8 text and, on a terminal, for the cursor movements of the
// progress bars. Returns whether standard output is a terminal.
bool SetUpTerminal();

std::int64_t CurrentProcessId();
// Whether a process with this id runs (one of another user's counts as running).
bool ProcessAlive(std::int64_t pid);

// The calendar time of t in UTC.
std::tm UtcTime(std::time_t t);

// Opens file for appending, creating it when missing. It is readable by its owner only on Linux;
// on Windows other programs may read, append to, rename or delete it while it is open, as they
// expect of a log they follow. The caller closes the stream.
errorx::Result<std::FILE*> OpenAppend(const std::string& file);

// Creates file, which must not exist yet, empty and readable by its owner only.
[[nodiscard]] errorx::Error CreateExclusive(const std::string& file);

// Whether the file can be opened for reading.
bool Readable(const std::string& file);

// Reads file to its end and keeps nothing: a synchronisation that serves the file on demand
// fetches every missing range. Errors say what failed, without the path.
[[nodiscard]] errorx::Error ReadThrough(const std::string& file);

// Leaves a folder of the user's to its owner and group (Linux); Windows folders of the profile
// inherit the profile's permissions already.
void RestrictFolder(const std::string& folder);

#ifdef _WIN32
// "The system's text (Windows error N)" for a GetLastError code.
std::string WindowsErrorText(unsigned long code);
#endif

}  // namespace kestrow
