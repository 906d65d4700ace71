// Package testkit, child processes: a test that must kill a process in the middle of its work,
// or hold a lock in a second process, runs one of its own cases in a copy of the test program.
//
// ChildTest::Start runs the current test program again with only the named case selected and
// the given variables added to its environment. The child reports to its parent through a pipe:
// in the child, IsChildTest() is true and Report() writes to the pipe; in the parent, Read()
// drains it. Kill() ends the child at once (SIGKILL on Linux, TerminateProcess on Windows), the
// way a crash or a killed program ends; Wait() tells whether that is how it ended.
//
// A ChildTest is owned by the test's thread. Its destructor kills a child still running and
// waits for it, so no child outlives its test.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "x/errorx/errorx.h"

namespace testkit {

class ChildTest {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // testName is the full GoogleTest name, "Suite.Case".
  static errorx::Result<std::unique_ptr<ChildTest>> Start(const std::string& testName,
                                                          const Env& env = {});
  ~ChildTest();
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  // Blocks until the child reports something; 0 once the child has closed its end (it ended).
  errorx::Result<std::size_t> Read(std::span<char> out);
  // Ends the child at once; it gets no chance to clean up.
  void Kill();

  struct Exit {
    bool killed = false;  // ended by Kill()
    int code = 0;         // the exit code when it ended by itself
  };
  // Waits until the child has ended.
  Exit Wait();

  struct Impl;

 private:
  explicit ChildTest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A variable of this process's environment as UTF-8, or nullopt when it is not set. (On Windows
// std::getenv answers in the ANSI code page, which cannot hold every name.)
std::optional<std::string> GetEnv(const std::string& name);

// Whether this process is a child started by ChildTest.
bool IsChildTest();
// In a child: sends bytes to the parent's Read. Fails when this is no child or the parent has
// gone.
[[nodiscard]] errorx::Error Report(std::string_view bytes);

}  // namespace testkit
