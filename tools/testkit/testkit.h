// Package testkit: what tests share instead of building their own — a temporary folder that
// removes itself and a root context (on the real clock or on a manual one) that is stopped when
// the test ends. The development server started in-process lives in "tools/testkit/server.h".
//
// Each object is owned by the test that made it and used from the test's thread; the context's
// Sync may be handed to any thread, as contexts always may.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "x/clockx/clockx.h"
#include "x/contextx/contextx.h"
#include "x/errorx/errorx.h"

namespace testkit {

// A new, empty folder below the system's temporary folder, named after prefix plus a random
// part. It is removed with everything in it when the object is destroyed; Path() is absolute
// and has no symbolic link in it, so paths reported by the system compare equal to it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Path() / rel as a string, the form most interfaces take.
  std::string Join(const std::filesystem::path& rel) const { return (path_ / rel).string(); }
  // Leaves the folder in place when this object goes, for a look after a failed run.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// A root context that is stopped (cancelled, then waited for until every task registered under
// it has finished) when the object is destroyed, unless Stop was called before.
class RootContext {
 public:
  // On the real clock.
  RootContext();
  // On clock, which must outlive this object.
  explicit RootContext(clockx::Clock& clock);
  ~RootContext();
  RootContext(const RootContext&) = delete;
  RootContext& operator=(const RootContext&) = delete;

  const contextx::Sync& Ctx() const { return ctx_; }
  // Cancels the context and waits for its tasks; later calls do nothing more.
  void Stop();

 private:
  contextx::Sync ctx_;
  contextx::StopFunc stop_;
};

// A root context on a manual clock of its own: time moves only when the test advances it.
class ManualContext {
 public:
  ManualContext() : root_(clock_) {}

  clockx::ManualClock& Clock() { return clock_; }
  const contextx::Sync& Ctx() const { return root_.Ctx(); }
  void Stop() { root_.Stop(); }

 private:
  clockx::ManualClock clock_;  // declared first: outlives the context that runs on it
  RootContext root_;
};

// Why a test that needs the Cloud Files API cannot run on this system ("" where it can): on
// Windows the API lives in cldapi.dll, which not every system has (Wine has none). Linux has the
// repository's own layer, always present.
std::string NoCloudFilesReason();

// Sets the file's modification time to t at the system's full precision (std::filesystem's
// last_write_time keeps only whole seconds on Windows with MinGW).
errorx::Error SetModTime(const std::string& path, std::chrono::system_clock::time_point t);

// Who may read a file: its owner only, or every user of the machine too (Linux: mode 0600 or
// 0644; Windows: an access list of its own, not inherited, granting the current user everything
// and, with kEveryone, Everyone read access).
enum class Readers { kOwnerOnly, kEveryone };
[[nodiscard]] errorx::Error SetReaders(const std::string& path, Readers readers);
// Why a file cannot be made readable by its owner only on this system ("" where it can): Wine
// accepts an access list but reports one made from the file's Unix mode bits, which grant
// Everyone read access to every file a Windows program creates there.
std::string NoPrivateFilesReason();

// Long paths and names, as Windows counts them: in UTF-16 units. Windows' plain file calls stop
// at MAX_PATH (260 units for a whole path); a name may hold up to 255 units.
std::size_t WindowsLength(std::string_view utf8);
// Creates the folder path (UTF-8; its parent must exist). On Windows through the long form
// ("\\?\"), so also past MAX_PATH.
[[nodiscard]] errorx::Error CreateFolder(const std::string& path);
// Removes path and everything below it, read-only entries included, without following links;
// on Windows through the long form, so trees deeper than MAX_PATH go too. What cannot be removed
// stays.
void RemoveTree(const std::filesystem::path& path);
// Writes content as the whole file at path (UTF-8), and reads a whole file; on Windows through the
// long form as well.
[[nodiscard]] errorx::Error WriteWholeFile(const std::string& path, std::string_view content);
errorx::Result<std::string> ReadWholeFile(const std::string& path);
// Creates nested folders below parent, named with letters outside ASCII (one outside the Basic
// Multilingual Plane among them), until the deepest one's full path is exactly length units
// long, and returns that path as UTF-8. No name is longer than 40 units (120 bytes of UTF-8), so
// file systems that count a name's bytes hold them. Fails when parent is already too long.
errorx::Result<std::string> MakeFolderOfLength(const std::filesystem::path& parent,
                                               std::size_t length);
// Why the folder dir cannot hold a name of 255 units outside ASCII, the longest Windows allows
// ("" where it can). Wine keeps names as UTF-8 on Linux file systems, which hold 255 bytes of a
// name, and cuts longer ones short, so two such names that start alike become one file.
std::string NoLongNamesReason(const std::filesystem::path& dir);
// A name of exactly units UTF-16 units, letters outside ASCII, ending in suffix (ASCII).
std::string LongName(std::size_t units, std::string_view suffix);

#ifdef _WIN32
// Replaces the file's access list by the one of an SDDL text ("D:P(A;;FA;;;<user>)..."), where
// "<user>" stands for the current user's SID.
[[nodiscard]] errorx::Error SetAccessList(const std::string& path, const std::string& sddl);
#endif

}  // namespace testkit
