// Raised priority for the threads that write the data a waiting program needs.
//
// A program whose read misses data is blocked until the provider has written it. On a busy
// processor the provider's thread then competes, at ordinary priority, with the very program it
// serves (which wakes at every block it gets) and with the access listener; the fetch, and
// with it the program, takes longer than the transfer needs. A FetchBoost raises each thread
// that transfers data for one such fetch, from its first transfer until the fetch ends, and no
// longer: a thread the provider keeps (a download pool, the session's own workers) goes back to
// its own priority as soon as the fetch is over, whichever thread ends it.
//
// Only threads at the ordinary nice value (0) under the ordinary policy are raised; the raise
// carries the kernel's reset-on-fork flag, so that any thread a raised thread starts begins at
// nice 0 again, its parent's own priority. A thread that the application set to anything else
// is left as it is. Without CAP_SYS_NICE nothing is raised.
//
// All members may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace cfapi::linux_layer {

class FetchBoost {
 public:
  FetchBoost() = default;
  ~FetchBoost() { End(); }
  FetchBoost(const FetchBoost&) = delete;
  FetchBoost& operator=(const FetchBoost&) = delete;

  // Raises the calling thread until End (once per thread; later calls are cheap). Does
  // nothing once End has run.
  void Join();
  // Puts every thread that joined back to the priority it had, unless another running fetch
  // still holds it raised. Later calls do nothing.
  void End();

 private:
  std::mutex mu_;
  bool ended_ = false;                 // guarded by mu_
  std::vector<std::uint64_t> joined_;  // serial numbers of the joined threads; guarded by mu_
};

// The calling thread goes on to other work (a pooled thread between two jobs): the fetches that
// raised it let it go at once, it is back at the priority it had before them, and their ends
// later leave it alone. A fetch it joins afterwards raises it again as it would a new thread.
void LeaveFetchRaises();

}  // namespace cfapi::linux_layer
