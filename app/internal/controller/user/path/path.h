// Package path: the two ways a session names a file, and the per-user path service.
//
// RemotePath is a "/"-separated path from the root of the user's remote tree ("/" for the
// root), the form the server, the item database and the decision engine use. LocalPath is a
// path on the local disk below the user's storage folder, by the host's path rules (Windows
// rules on Windows, POSIX rules elsewhere; a path carries the rules it was made with, so
// Windows paths can be exercised on any host). Both are immutable values that carry the
// storage folder for their conversions; every operation returns a new value.
//
// Path is the per-user service: it makes paths for its storage folder and tells where a
// remote path lies and whether it takes part in synchronisation. One service per user
// session; it is created first, SetShell is called once before any other task uses it, and
// from then on every operation may be called from any thread. No operation can fail.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "x/filepathx/filepathx.h"

namespace path {

class LocalPath;

class RemotePath {
 public:
  RemotePath(std::string p, std::string userPath,
             filepathx::Style localStyle = filepathx::kHostStyle)
      : p_(std::move(p)), userPath_(std::move(userPath)), style_(localStyle) {}

  const std::string& String() const { return p_; }
  // The last element: "/" for "/", "." for the empty path.
  std::string Base() const;
  // The parent: "/" for "/a", "." for a path without "/".
  RemotePath Dir() const;
  // p and the elements joined with "/" and cleaned ("//", "." and ".." resolved).
  RemotePath Join(std::initializer_list<std::string_view> elements) const;
  // The storage folder joined with p (turned into local separators) and cleaned; the root
  // "/" gives the storage folder itself. The result always lies inside the storage folder:
  // ".." elements stop at its top.
  LocalPath ToLocalPath() const;

  friend bool operator==(const RemotePath& a, const RemotePath& b) {
    return a.p_ == b.p_ && a.userPath_ == b.userPath_;
  }

 private:
  std::string p_;
  std::string userPath_;
  filepathx::Style style_;
};

class LocalPath {
 public:
  LocalPath(std::string p, std::string userPath, filepathx::Style style = filepathx::kHostStyle)
      : p_(std::move(p)), userPath_(std::move(userPath)), style_(style) {}

  const std::string& String() const { return p_; }
  std::string Base() const;
  LocalPath Dir() const;
  LocalPath Join(std::initializer_list<std::string_view> elements) const;
  // p with the storage folder taken off its front, separators turned into "/". The storage
  // folder itself gives the empty path. A path outside the storage folder keeps its whole
  // text, with "/" separators; so does a sibling folder whose name merely starts with the
  // storage folder's ("C:\Drive2" beside "C:\Drive").
  RemotePath ToRemotePath() const;

  friend bool operator==(const LocalPath& a, const LocalPath& b) {
    return a.p_ == b.p_ && a.userPath_ == b.userPath_;
  }

 private:
  std::string p_;
  std::string userPath_;
  filepathx::Style style_;
};

// The session's Explorer status service, built by the shell package on top of this one. The
// path service only holds it, to hand HandleItem on: dressing a special folder ("/home",
// "/shares", "/trash" and each share) for Explorer needs the disk, the remote tree cache and
// the status reports, none of which this package knows.
class Shell {
 public:
  virtual ~Shell() = default;
  // Dresses the folder at p for Explorer when it is a special folder; otherwise does nothing.
  // Never fails: problems are logged by the implementation.
  virtual void HandleItem(const RemotePath& p) = 0;
};

class Path {
 public:
  virtual ~Path() = default;

  // Paths of this user's storage folder.
  virtual RemotePath NewRemotePath(std::string p) const = 0;
  virtual LocalPath NewLocalPath(std::string p) const = 0;
  virtual const std::string& GetUserPath() const = 0;

  // Stores the Explorer status service; called once, right after both exist.
  virtual void SetShell(std::shared_ptr<Shell> shell) = 0;

  // Plain text prefixes: "/homework" and "/home" itself are both in "/home".
  virtual bool InHome(const RemotePath& p) const = 0;
  virtual bool InShares(const RemotePath& p) const = 0;
  virtual bool InTrash(const RemotePath& p) const = 0;
  // Exactly "/", "/shares" or "/trash" ("/home" is not protected).
  virtual bool IsProtectedRootLocation(const RemotePath& p) const = 0;
  // True for paths left out of synchronisation: anything outside "/home", "/shares" and
  // "/trash" (the root included), and every conflict copy (a path holding "(Local Conflict)").
  virtual bool SkipPath(const RemotePath& p) const = 0;
  // True when the last element is exactly "desktop.ini": decisions on it are not carried out
  // and file-system events on it are ignored.
  virtual bool IgnoreDecisionActionPath(const RemotePath& p) const = 0;
  // Hands p to the shell set by SetShell, which dresses special folders; before SetShell
  // there is nobody to dress them and nothing happens.
  virtual void HandleItem(const RemotePath& p) const = 0;
};

// The path service of the user `sub` (written into log entries as "user") whose storage
// folder is userPath. localStyle picks the rules of local paths; the host's by default.
std::unique_ptr<Path> New(std::string sub, std::string userPath,
                          filepathx::Style localStyle = filepathx::kHostStyle);

}  // namespace path
