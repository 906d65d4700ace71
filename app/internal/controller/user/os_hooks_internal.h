// The platform parts of SystemHooks, one file per platform.
#pragma once

#include <string>

#include "x/errorx/errorx.h"
#include "x/windowsx/cfapi/cfapi.h"

namespace user::os {

errorx::Error comInitialize();
void comUninitialize();
errorx::Result<cfapi::Guid> newGuid();
void showFileExplorer(const std::string& folder);
errorx::Error setRootAsIndexed(const std::string& folder);

}  // namespace user::os
