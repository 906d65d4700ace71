/*
 * Runs a child program through posix_spawn and collects everything it writes on a reader thread.
 * The child gets a merged environment, standard input from /dev/null, and standard output and
 * standard error sharing one pipe. The reader appends each chunk to output_ under mu_ and notifies
 * cv_, and notifies once more when it reaches end of file; WaitForOutput and Wait both block on
 * those notifications. Wait treats the closed pipe as the sign that the program ended, kills it if
 * the limit passes first, then reaps it once and caches its exit status, peak memory and CPU time.
 * The destructor goes through Wait and then joins the reader.
 */
#include "tools/synctest/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace synctest {

errorx::Result<std::unique_ptr<Process>> Process::Start(
    const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env) {
  // The parent's variables go in first, then the caller's entries overwrite any of the same name.
  // The std::map also sorts the result by name and drops parent entries that have no '='.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : merged) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the program path itself, followed by the caller's arguments.
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both original pipe ends from surviving exec in the child; only the dup2 copies
  // on descriptors 1 and 2 stay open there, because dup2 clears close-on-exec on the copy.
  if (::pipe2(out, O_CLOEXEC) != 0) return errorx::Fail(errorx::New("error creating a pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::unique_ptr<Process> p(new Process());
  int rc = ::posix_spawn(&p->pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // After the spawn the parent closes its own copy of the write end, so the reader sees end of
  // file once the child, and anything the child handed the pipe to, have closed theirs.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // Some C libraries report a failed exec after the child existed; reap it.
    if (p->pid_ > 0) ::waitpid(p->pid_, nullptr, 0);
    p->pid_ = -1;
    // A set status_ marks the failed start and also keeps the destructor from calling Wait.
    p->status_ = 127;
    return errorx::Fail(errorx::New("error starting " + program + ": " + std::strerror(rc)));
  }
  // The reader holds a raw pointer to the object, which stays valid because the destructor joins
  // this thread.
  p->reader_ = std::thread([raw = p.get(), fd = out[0]] { raw->readOutput(fd); });
  return p;
}

Process::~Process() {
  // With a zero limit, Wait kills the program at once unless its output has already closed, and
  // then reaps it.
  if (pid_ > 0 && !status_) Wait(std::chrono::milliseconds(0));
  if (reader_.joinable()) reader_.join();
}

void Process::readOutput(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR is retried; end of file (0) and any other read error both stop reading and mark the
    // output closed.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::string Process::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                            std::size_t from) const {
  std::unique_lock lock(mu_);
  auto found = [&] {
    // Example: with output "ready\n" and from 3 the search starts at 'd', so "ready" is not found.
    return output_.size() > from && output_.find(text, from) != std::string::npos;
  };
  // Wakes on each appended chunk and at end of file. A false result means the limit passed, or the
  // output closed without the text.
  cv_.wait_for(lock, limit, [&] { return found() || closed_; });
  return found();
}

bool Process::OutputClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Process::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds limit) {
  // Never signal a pid that is not this object's child: kill(-1) would reach every process.
  if (!status_ && pid_ > 0) {
    // The program's output closes when it ends (or hands its descriptors on); wait for that
    // first, then reap it.
    bool ended = false;
    {
      std::unique_lock lock(mu_);
      // The predicate form of wait_for returns whether closed_ became true within the limit.
      ended = cv_.wait_for(lock, limit, [&] { return closed_; });
    }
    if (!ended) {
      killedByWait_ = true;
      ::kill(pid_, SIGKILL);
    }
    int st = 0;
    struct rusage usage {};
    while (::wait4(pid_, &st, 0, &usage) < 0 && errno == EINTR) {
    }
    // On Linux ru_maxrss is reported in KiB.
    peakRssKiB_ = usage.ru_maxrss;
    auto micros = [](const timeval& t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    cpuTime_ = micros(usage.ru_utime) + micros(usage.ru_stime);
    // Example: a program ended by SIGTERM (15) yields 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return *status_;
}

}  // namespace synctest
