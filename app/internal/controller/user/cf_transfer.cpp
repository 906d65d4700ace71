/*
 * Gives download code its production CfTransfer, in which each of the two calls goes straight to
 * the cfapi function of the same name and that function's error is returned unchanged;
 * NewCfTransfer hands out a new shared instance on each call.
 */
#include "app/internal/controller/user/cf_transfer.h"

namespace user {
namespace {

class cfapiTransfer final : public CfTransfer {
 public:
  errorx::Error ExecuteTransferData(cfapi::CfOperationInfo& op,
                                    cfapi::CfOperationParametersTransferData& params) override {
    return cfapi::CfExecuteTransferData(op, params);
  }
  errorx::Error ReportProviderProgress(cfapi::CfConnectionKey key, cfapi::CfTransferKey transferKey,
                                       std::int64_t total, std::int64_t completed) override {
    return cfapi::CfReportProviderProgress(key, transferKey, total, completed);
  }
};

}  // namespace

std::shared_ptr<CfTransfer> NewCfTransfer() {
  return std::make_shared<cfapiTransfer>();
}

}  // namespace user
