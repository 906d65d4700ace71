// Where the rename callbacks of a session meet the sync root's connection.
#include "app/internal/controller/user/session_internal.h"
#include "x/logx/logx.h"

namespace user {
namespace {

// A rename asked about while no session record exists (the session is starting or stopping)
// cannot be judged by the shares rules: it is refused, and the user may simply try again.
void refuseRename(const cfapi::CfCallbackInfo* info) {
  if (info == nullptr) return;
  cfapi::CfOperationInfo op;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.CorrelationVector = info->CorrelationVector.get();
  op.RequestKey = info->RequestKey;
  cfapi::CfOperationParametersNotifyRename ack;
  ack.CompletionStatus = cfapi::StatusAccessDenied;
  if (auto err = cfapi::CfExecuteNotifyRename(op, ack)) {
    logx::Warn("Error refusing early rename", logx::Err(err));
  }
}

}  // namespace

void registerRenameCallbacks(cfapi::CfCallbackRegistration& r, RecordFunc record) {
  r.NotifyRename = [record](const cfapi::CfCallbackInfo* info,
                            const cfapi::CfCallbackParametersNotifyRename* params) {
    if (auto rec = record()) {
      rec->notifyRenameCallback(info, params);
    } else {
      refuseRename(info);
    }
  };
  // A rename completed while no record exists is found by the next walk.
  r.NotifyRenameCompletion = [record](
                                 const cfapi::CfCallbackInfo* info,
                                 const cfapi::CfCallbackParametersNotifyRenameCompletion* params) {
    if (auto rec = record()) rec->notifyRenameCompletionCallback(info, params);
  };
}

}  // namespace user
