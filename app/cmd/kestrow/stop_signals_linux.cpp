/*
 * Linux side of StopSignals. Install blocks SIGINT and SIGTERM in the calling thread, opens a
 * signalfd that reads them and an eventfd for waking, and starts a watcher thread that polls both.
 * Each signal read from the signalfd goes to request(). The destructor writes to the eventfd,
 * which ends the loop, and then joins the thread.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/cmd/kestrow/stop_signals.h"
#include "x/fdx/fdx.h"

namespace kestrow {

struct StopSignals::Platform {
  fdx::Fd signals;
  fdx::Fd wake;
  std::thread watcher;
};

namespace {

// The same set both blocks the signals and feeds the signalfd, so every blocked signal is also
// read.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() : platform_(std::make_unique<Platform>()) {}

errorx::Result<std::unique_ptr<StopSignals>> StopSignals::Install() {
  sigset_t set = StopSet();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return errorx::Fail(errorx::New(std::string("error blocking signals: ") + std::strerror(rc)));
  }
  std::unique_ptr<StopSignals> s(new StopSignals());
  Platform& p = *s->platform_;
  p.signals.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!p.signals) {
    return errorx::Fail(
        errorx::New(std::string("error watching signals: ") + std::strerror(errno)));
  }
  p.wake.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!p.wake) {
    return errorx::Fail(
        errorx::New(std::string("error watching signals: ") + std::strerror(errno)));
  }
  // The thread uses the raw pointer and a reference into platform_. The destructor joins it before
  // the object and its Platform are gone, so both stay valid for the thread's whole life.
  p.watcher = std::thread([raw = s.get(), &p] {
    for (;;) {
      pollfd fds[] = {{p.signals.Get(), POLLIN, 0}, {p.wake.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake descriptor wins over a pending signal: once the destructor has written to it, the
      // loop ends without reading any more signals.
      if ((fds[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if (::read(p.signals.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        continue;
      }
      raw->request(static_cast<int>(info.ssi_signo));
    }
  });
  return s;
}

StopSignals::~StopSignals() {
  if (platform_->watcher.joinable()) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(platform_->wake.Get(), &one, sizeof one);
    (void)ignored;
    platform_->watcher.join();
  }
}

}  // namespace kestrow
