// The two cloud files calls that on-demand downloads make, behind an interface so that tests can
// watch every transfer and progress report on their way to the cloud files layer.
//
// Implementations are called from any number of download tasks at once.
#pragma once

#include <cstdint>
#include <memory>

#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace user {

class CfTransfer {
 public:
  virtual ~CfTransfer() = default;
  [[nodiscard]] virtual errorx::Error ExecuteTransferData(
      cfapi::CfOperationInfo& op, cfapi::CfOperationParametersTransferData& params) = 0;
  [[nodiscard]] virtual errorx::Error ReportProviderProgress(cfapi::CfConnectionKey key,
                                                             cfapi::CfTransferKey transferKey,
                                                             std::int64_t total,
                                                             std::int64_t completed) = 0;
};

// Straight to cfapi::CfExecuteTransferData and cfapi::CfReportProviderProgress.
std::shared_ptr<CfTransfer> NewCfTransfer();

}  // namespace user
