/*
 * Starts a copy of the running test program with one case selected and passes it the write end of
 * a pipe. The descriptor number travels in an environment variable, so Report in the child can
 * write to the pipe and Read in the parent drains it. Kill sends SIGKILL, and Wait reaps the child
 * once and caches how it ended. Kill is skipped after Wait, and the destructor kills and reaps any
 * child not yet waited for.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/testkit/child.h"

extern char** environ;

namespace testkit {

namespace {
// Its value is the descriptor number the child writes to, in decimal.
constexpr const char* kPipeEnv = "TESTKIT_CHILD_REPORT_FD";

errorx::Error posixError(const std::string& what, int err) {
  return errorx::New(what + ": " + std::strerror(err));
}
}  // namespace

struct ChildTest::Impl {
  pid_t pid = -1;
  int readFd = -1;
  bool waited = false;
  Exit exit{};
};

ChildTest::ChildTest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

errorx::Result<std::unique_ptr<ChildTest>> ChildTest::Start(const std::string& testName,
                                                            const Env& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errorx::Fail(posixError("pipe", errno));
  auto impl = std::make_unique<Impl>();
  // The read end stays in the parent only; its close-on-exec flag keeps it out of the child.
  impl->readFd = fds[0];
  // The writing end goes to the child under the same number.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A number no pipe of this process has, so dup2 always makes a fresh, inherited descriptor.
  const int childFd = fds[1] == 97 ? 98 : 97;
  // dup2 clears close-on-exec on childFd in the child, while fds[1] itself is closed at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);

  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  // Added variables are appended after the parent's; an existing entry of the same name is not
  // removed.
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  vars.push_back(std::string(kPipeEnv) + "=" + std::to_string(childFd));
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Names the running test binary, so the child runs the same program.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {exe.data(), filter.data(), nullptr};

  const int rc = posix_spawn(&impl->pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errorx::Fail(posixError("starting " + testName, rc));
  }
  return std::unique_ptr<ChildTest>(new ChildTest(std::move(impl)));
}

ChildTest::~ChildTest() {
  if (!impl_->waited) {
    Kill();
    Wait();
  }
  ::close(impl_->readFd);
}

errorx::Result<std::size_t> ChildTest::Read(std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(impl_->readFd, out.data(), out.size());
    // 0 means end of file: every writer has closed.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errorx::Fail(posixError("reading the child's reports", errno));
  }
}

void ChildTest::Kill() {
  // After Wait the pid may already belong to another process, so no signal is sent then.
  if (!impl_->waited) ::kill(impl_->pid, SIGKILL);
}

ChildTest::Exit ChildTest::Wait() {
  if (impl_->waited) return impl_->exit;
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  impl_->waited = true;
  // killed only for SIGKILL; code is -1 whenever the child did not exit normally.
  impl_->exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  impl_->exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return impl_->exit;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool IsChildTest() {
  return std::getenv(kPipeEnv) != nullptr;
}

errorx::Error Report(std::string_view bytes) {
  const char* fdText = std::getenv(kPipeEnv);
  if (fdText == nullptr) return errorx::New("not a child test");
  // The descriptor number is parsed back from the variable's decimal text.
  const int fd = std::atoi(fdText);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("reporting to the parent", errno);
    }
    // write may take fewer bytes than asked; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace testkit
