// Package windowsx, cloud provider entries: what makes a user's storage folder show up as a
// cloud drive of its own in the file manager.
//
// Windows: CreateUserCloudProvider writes the registry entries that give the sync root its
// display name ("Vantoro Kestrow") and icon, pin the folder as a top-level item of Explorer's
// navigation pane and hide it from the desktop; DeleteUserCloudProvider removes them again.
// Existing values are rewritten with the same data, so creating twice succeeds. Creating stops
// at the first failure and returns it unwrapped (entries already written stay); deleting tries
// every step and lists each failure other than "does not exist" as
// "HKCU\<key path>:<system text>" (or HKLM).
//
// Linux: the same two operations add the storage folder to, and remove it from, the side pane
// of the file manager: one line "file://<folder> Vantoro Kestrow" in the user's GTK bookmarks
// file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, else ~/.config/gtk-3.0/bookmarks). The file is
// rewritten atomically and every other line in it is kept byte for byte; a folder the user
// bookmarked under a label of their own is left alone. Which folder belongs to which provider
// is remembered in $XDG_CONFIG_HOME/vantoro-kestrow/providers/<provider id>, so that deleting
// needs only the provider id; a provider never created deletes nothing.
//
// The provider id is the user's account id; it must be in GUID form (8-4-4-4-12 hexadecimal
// digits, any case) because it is used upper-cased as a shell class identifier. Any other id
// is refused before anything is written, so that it can never name another key or file.
//
// Threads: both operations may be called from any thread; calls for the same user must not
// overlap.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "x/errorx/errorx.h"

namespace windowsx {

// The display name of every storage folder in the file manager.
inline constexpr std::string_view CloudProviderDisplayName = "Vantoro Kestrow";

// "invalid provider id".
extern const errorx::Error ErrInvalidProviderId;

// The id upper-cased when it has GUID form; otherwise ErrInvalidProviderId (wrapped).
errorx::Result<std::string> ProviderIdFromAuthId(std::string_view authId);

errorx::Error CreateUserCloudProvider(std::string_view providerId, std::string_view storageFolder);

// Empty when every entry was removed or was not there.
std::vector<errorx::Error> DeleteUserCloudProvider(std::string_view providerId);

}  // namespace windowsx
