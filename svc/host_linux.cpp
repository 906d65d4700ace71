/*
 * Hosts the handler on Linux: the control signals are read from a signalfd, a controller thread
 * turns each into a request for Execute, and a reporter thread forwards every status Execute sends
 * to systemd's notify socket. runHandler returns only after Execute has returned and both threads
 * are joined; the eventfd is written then to wake the controller out of poll.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "svc/host.h"
#include "x/fdx/fdx.h"

namespace svc {
namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return set;
}

// Sends one state notification to systemd, if it listens (NOTIFY_SOCKET).
void Notify(const std::string& text) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // Unset or empty means nobody listens, so nothing is sent.
  if (path == nullptr || path[0] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::strlen(path);
  // A path that would fill sun_path is dropped rather than truncated; the length given to sendto
  // counts the path bytes and no terminating NUL.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  fdx::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  ::sendto(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
}

// READY=1 goes with running and STOPPING=1 with stop pending; states not listed report
// STATUS=starting.
std::string NotifyText(State state) {
  switch (state) {
    case State::kRunning:
      return "READY=1\nSTATUS=running";
    case State::kPaused:
      return "STATUS=paused";
    case State::kStopPending:
      return "STOPPING=1\nSTATUS=stopping";
    default:
      return "STATUS=starting";
  }
}

}  // namespace

void prepareSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

errorx::Result<bool> isService() {
  // systemd starts services as children of the service manager, with an invocation id and,
  // for a notify service, the socket to report to.
  return ::getppid() == 1 && std::getenv("INVOCATION_ID") != nullptr &&
         std::getenv("NOTIFY_SOCKET") != nullptr;
}

errorx::Error runHandler(const std::string& /*name*/, updaterService& handler, bool /*debug*/) {
  // signalfd only receives signals that are blocked, and an unblocked one would take its default
  // action instead; the two threads created below inherit this mask.
  prepareSignals();
  sigset_t set = ControlSignals();
  fdx::Fd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) return errorx::New(std::string("signalfd: ") + std::strerror(errno));
  fdx::Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return errorx::New(std::string("eventfd: ") + std::strerror(errno));

  auto requests = chanx::Chan<ChangeRequest>::Make();
  auto changes = chanx::Chan<Status>::Make(8);
  auto ended = chanx::Chan<chanx::Unit>::Make();
  // Last reported state, copied into each request's currentStatus; start pending until Execute
  // first reports.
  std::atomic<std::uint32_t> current{static_cast<std::uint32_t>(State::kStartPending)};

  // Reports every status change Execute sends.
  std::thread reporter([&] {
    while (auto status = changes.Recv()) {
      current.store(static_cast<std::uint32_t>(status->state));
      Notify(NotifyText(status->state));
    }
  });
  // Turns control signals into requests until Execute has returned.
  std::thread controller([&] {
    for (;;) {
      pollfd fds[] = {{signals.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
      // An interrupted poll is retried; any other failure ends the controller.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The eventfd is written only after Execute returns, so this ends the thread even if no
      // signal ever comes.
      if ((fds[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info{};
      if (::read(signals.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      ChangeRequest req;
      switch (static_cast<int>(info.ssi_signo)) {
        case SIGUSR1:
          req.cmd = Cmd::kPause;
          break;
        case SIGUSR2:
          req.cmd = Cmd::kContinue;
          break;
        default:
          req.cmd = Cmd::kStop;
          break;
      }
      req.currentStatus = {static_cast<State>(current.load()), 0};
      // Index 1 means ended was closed because Execute returned, so the pending request is dropped
      // instead of waiting for a receiver that will never come.
      if (chanx::Select({chanx::Send(requests, &req), chanx::Recv(ended)}) == 1) return;
    }
  });

  const std::string args[] = {"vantoro-updater"};
  handler.Execute(args, requests, changes);
  // Closing ended releases a controller blocked in Select; the eventfd write below releases one
  // blocked in poll.
  ended.Close();
  changes.Close();
  reporter.join();
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake.Get(), &one, sizeof one);
  (void)ignored;
  controller.join();
  return {};
}

}  // namespace svc
