#include "app/cmd/kestrow/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrow {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

errorx::Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  sigset_t set = StopSet();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return errorx::Fail(errorx::New(std::string("error blocking signals: ") + std::strerror(rc)));
  }
  std::unique_ptr<StopSignals> s(new StopSignals());
  s->signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!s->signals_) {
    return errorx::Fail(
        errorx::New(std::string("error watching signals: ") + std::strerror(errno)));
  }
  s->wake_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!s->wake_) {
    return errorx::Fail(
        errorx::New(std::string("error watching signals: ") + std::strerror(errno)));
  }
  s->watcher_ = std::thread([raw = s.get()] { raw->watch(); });
  return s;
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
    (void)ignored;
    watcher_.join();
  }
}

void StopSignals::watch() {
  for (;;) {
    pollfd fds[] = {{signals_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (signal_.exchange(static_cast<int>(info.ssi_signo)) == 0) {
      requested_.Close();
      continue;
    }
    // A second request while the shutdown runs: the user does not want to wait for it.
    static const char kLine[] = "kestrow: stopping at once\n";
    ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
    (void)ignored;
    ::_exit(130);
  }
}

}  // namespace kestrow
