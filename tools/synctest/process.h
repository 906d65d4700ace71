// A child program started by a test (the command-line client), with its standard output and
// standard error captured together.
//
// Start spawns the program with the given arguments and extra environment entries (added to
// this process's environment, replacing entries of the same name); its standard input is
// /dev/null. A reader thread collects the output; WaitForOutput blocks until the output holds
// a text or the program ended or the time limit passed, without sleeping in between. Signal
// sends a signal; Wait reaps the program. The destructor kills a program still running and
// reaps it.
//
// Owned by the test; every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x/errorx/errorx.h"

namespace synctest {

class Process {
 public:
  static errorx::Result<std::unique_ptr<Process>> Start(
      const std::string& program, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Everything the program wrote so far.
  std::string Output() const;
  // True once the output holds text at or after byte offset from; false when the program
  // closed its output or the limit passed first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                     std::size_t from = 0) const;
  // Whether the program closed its output: it ended (or handed its descriptors on).
  bool OutputClosed() const;
  void Signal(int sig) const;
  // Waits for the program to end (at most limit; then kills it) and returns its exit code, or
  // 128 + the signal that ended it.
  int Wait(std::chrono::milliseconds limit);
  // Whether Wait had to kill the program because it did not end within the limit.
  bool KilledByWait() const { return killedByWait_; }
  // After Wait: the program's peak resident memory in KiB and its CPU time (user + system). The
  // kernel's peak includes what the child shared with this process before it started the
  // program, so for a child of a large process it is that process's size: read VmHWM from
  // /proc while the program runs for the program's own peak.
  long PeakRssKiB() const { return peakRssKiB_; }
  std::chrono::microseconds CpuTime() const { return cpuTime_; }

 private:
  Process() = default;
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_{};
  bool killedByWait_ = false;
  long peakRssKiB_ = 0;
  std::chrono::microseconds cpuTime_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::thread reader_;
};

}  // namespace synctest
