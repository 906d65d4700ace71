/*
 * Runs the service's state machine: it reports statuses on changes and serves control requests in
 * order from requests until a stop, shutdown or closed channel.
 */
#include "svc/service.h"

#include "svc/internal/log/log.h"

namespace svc {

ExitCode updaterService::Execute(std::span<const std::string> /*args*/,
                                 const chanx::Chan<ChangeRequest>& requests,
                                 const chanx::Chan<Status>& changes) {
  constexpr std::uint32_t kAccepted = kAcceptStop | kAcceptPauseContinue | kAcceptShutdown;
  // Start pending accepts no controls until running is reported.
  changes.Send({State::kStartPending, 0});
  svclog::Info("Service started");
  changes.Send({State::kRunning, kAccepted});

  // Each Execute call makes its own Updates after running is reported. Only this thread calls
  // Start and Stop on it.
  std::unique_ptr<Updates> updates = newUpdates_();
  updates->Start();

  for (;;) {
    std::optional<ChangeRequest> req = requests.Recv();
    // A host that closes the request channel is gone: end as if stopped.
    const Cmd cmd = req ? req->cmd : Cmd::kStop;
    switch (cmd) {
      case Cmd::kStop:
      case Cmd::kShutdown:
        // Stop pending accepts no further controls.
        changes.Send({State::kStopPending, 0});
        svclog::Info("Service stopping");
        updates->Stop();
        svclog::Info("Service stopped");
        // The default ExitCode means not service-specific, code 0. updates is destroyed on return,
        // after its Stop.
        return {};
      case Cmd::kPause:
        // Paused keeps the full accept set, so continue and stop are still offered.
        changes.Send({State::kPaused, kAccepted});
        updates->Stop();
        break;
      case Cmd::kContinue:
        changes.Send({State::kRunning, kAccepted});
        updates->Start();
        break;
      case Cmd::kInterrogate:
        // req always holds a value here, because an empty Recv became kStop above.
        changes.Send(req->currentStatus);
        break;
      // Unknown codes report nothing and the loop waits for the next request.
      default:
        break;
    }
  }
}

}  // namespace svc
