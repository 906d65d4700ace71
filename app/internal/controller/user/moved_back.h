// The renames a session makes itself to undo a user's rename. A platform that reports every
// rename it sees (the Linux layer does) reports these too; recognising them keeps an undo from
// being carried over, or undone, in its turn.
//
// An entry is used up by the report of its rename, or dropped a minute after it was made when
// no report comes (Windows may send none). Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "x/clockx/clockx.h"

namespace user {

class movedBack {
 public:
  // The session is about to rename from to `to`.
  void Expect(const std::string& from, const std::string& to, clockx::MonoTime now);
  // The rename did not happen after all.
  void Forget(const std::string& from, const std::string& to);
  // True, once, when a reported rename is one that Expect announced within the last minute.
  bool Take(const std::string& from, const std::string& to, clockx::MonoTime now);

 private:
  struct entry {
    std::string from;
    std::string to;
    clockx::MonoTime at;
  };
  std::mutex mu_;
  std::vector<entry> entries_;  // guarded by mu_
};

}  // namespace user
