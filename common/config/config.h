// Package config (C++ namespace commonconfig, so that it can be linked beside the storage-path
// package of the desktop program): settings shared by both programs.
//
// UserAgent() is the User-Agent text that every HTTP request of either program carries. It is
// read-only and safe from any thread.
#pragma once

#include <string>

namespace commonconfig {

// "Vantoro Kestrow Desktop/" followed by the version text, e.g. "Vantoro Kestrow Desktop/v2.15.6".
const std::string& UserAgent();

}  // namespace commonconfig
