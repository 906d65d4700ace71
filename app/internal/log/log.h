// Package log (C++ namespace applog, since a namespace named `log` would collide with the C
// library's log()): builds the process-wide logger at program start.
//
// Setup installs an spdlog-backed sink behind logx: every line goes to standard error and, with
// `loginfile`, is also appended to "oskel-desktop.log" in the temporary folder (created with
// permissions 0644, never truncated). Call it once, before other threads log.
#pragma once

#include <filesystem>

#include "x/errorx/errorx.h"

namespace applog {

// Level Debug with `debug`, otherwise Info. When the log file cannot be opened, the failure is
// printed to standard output and logging goes on to standard error alone.
void Setup(bool debug, bool loginfile);

// Where Setup appends with `loginfile`: the temporary folder's "oskel-desktop.log".
std::filesystem::path LogFilePath();

// Setup with an explicit file, returning the failure instead of printing it.
errorx::Result<void> SetupWithFile(bool debug, const std::filesystem::path* file);

}  // namespace applog
