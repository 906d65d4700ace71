// Test helper: a CfTransfer that records every transfer, completion and progress report, can
// hold the first transfer of each request until the test releases it, and passes the calls on to
// the cloud files layer when told to.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/internal/controller/user/cf_transfer.h"
#include "x/chanx/chanx.h"

namespace user {

struct transferEvent {
  cfapi::CfRequestKey key = 0;
  cfapi::CfTransferKey transferKey = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  cfapi::NtStatus status = cfapi::StatusSuccess;
  std::string data{};  // the bytes of a data transfer
};

struct progressEvent {
  cfapi::CfTransferKey key = 0;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  friend bool operator==(const progressEvent&, const progressEvent&) = default;
};

class transferRecorder final : public CfTransfer {
 public:
  explicit transferRecorder(bool forward) : forward_(forward) {}
  ~transferRecorder() override { closed_.Close(); }

  // Holds the first data transfer of every request until release(key, ...) or close().
  void holdFirstTransfers() { hold_ = true; }
  // The request keys whose first transfer is being held, in the order they arrived.
  const chanx::Chan<cfapi::CfRequestKey>& held() const { return held_; }
  // Lets the held transfer of key go on, or fail with err.
  void release(cfapi::CfRequestKey key, errorx::Error err = {}) { gate(key).Send(err); }
  // Lets every held transfer fail as dropped by the system; later ones are not held.
  void close() { closed_.Close(); }
  // Completions (transfers with a status), as they happen.
  const chanx::Chan<transferEvent>& completions() const { return completions_; }
  // A data transfer of key fails with err instead of being made.
  void failTransfers(cfapi::CfRequestKey key, errorx::Error err) {
    std::lock_guard lock(mu_);
    failures_[key] = std::move(err);
  }
  void failProgress(errorx::Error err) {
    std::lock_guard lock(mu_);
    progressFailure_ = std::move(err);
  }

  std::vector<transferEvent> transfers() {
    std::lock_guard lock(mu_);
    return transfers_;
  }
  std::vector<progressEvent> progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }

  errorx::Error ExecuteTransferData(cfapi::CfOperationInfo& op,
                                    cfapi::CfOperationParametersTransferData& params) override {
    transferEvent e{.key = op.RequestKey,
                    .transferKey = op.TransferKey,
                    .offset = params.Offset,
                    .length = params.Length,
                    .status = params.CompletionStatus};
    if (params.CompletionStatus != cfapi::StatusSuccess) {
      completions_.Send(e);
      return forward_ ? cfapi::CfExecuteTransferData(op, params) : errorx::Error{};
    }
    bool first = false;
    errorx::Error failure;
    {
      std::lock_guard lock(mu_);
      first = seen_.insert({op.RequestKey, true}).second;
      if (auto it = failures_.find(op.RequestKey); it != failures_.end()) failure = it->second;
    }
    if (hold_ && first) {
      held_.Send(op.RequestKey);
      errorx::Error err;
      if (chanx::Select({chanx::Recv(closed_.Done()), chanx::Recv(gate(op.RequestKey), &err)}) ==
          0) {
        return cfapi::ErrCloudRequestCanceled.Err();
      }
      if (err) return err;
    }
    if (failure) return failure;
    e.data.assign(static_cast<const char*>(params.Buffer), static_cast<std::size_t>(params.Length));
    {
      std::lock_guard lock(mu_);
      transfers_.push_back(e);
    }
    return forward_ ? cfapi::CfExecuteTransferData(op, params) : errorx::Error{};
  }

  errorx::Error ReportProviderProgress(cfapi::CfConnectionKey key, cfapi::CfTransferKey transferKey,
                                       std::int64_t total, std::int64_t completed) override {
    errorx::Error failure;
    {
      std::lock_guard lock(mu_);
      progress_.push_back({transferKey, total, completed});
      failure = progressFailure_;
    }
    if (failure) return failure;
    return forward_ ? cfapi::CfReportProviderProgress(key, transferKey, total, completed)
                    : errorx::Error{};
  }

 private:
  // A closable signal with the shape of a context's Done channel.
  struct signal {
    chanx::Chan<chanx::Unit> c = chanx::Chan<chanx::Unit>::Make(0);
    const chanx::Chan<chanx::Unit>& Done() const { return c; }
    void Close() const { c.Close(); }
  };

  chanx::Chan<errorx::Error> gate(cfapi::CfRequestKey key) {
    std::lock_guard lock(mu_);
    auto [it, added] = gates_.try_emplace(key);
    if (added) it->second = chanx::Chan<errorx::Error>::Make(1);
    return it->second;
  }

  const bool forward_;
  std::atomic<bool> hold_{false};
  signal closed_;
  chanx::Chan<cfapi::CfRequestKey> held_ = chanx::Chan<cfapi::CfRequestKey>::Make(64);
  chanx::Chan<transferEvent> completions_ = chanx::Chan<transferEvent>::Make(64);
  std::mutex mu_;
  std::vector<transferEvent> transfers_;                             // guarded by mu_
  std::vector<progressEvent> progress_;                              // guarded by mu_
  std::map<cfapi::CfRequestKey, bool> seen_;                         // guarded by mu_
  std::map<cfapi::CfRequestKey, errorx::Error> failures_;            // guarded by mu_
  errorx::Error progressFailure_;                                    // guarded by mu_
  std::map<cfapi::CfRequestKey, chanx::Chan<errorx::Error>> gates_;  // guarded by mu_
};

}  // namespace user
