// Updates backed by the update checker (builds that have it).
#pragma once

#include <memory>

#include "svc/internal/checker/checker.h"
#include "svc/service.h"

namespace svc {

std::unique_ptr<Updates> NewCheckerUpdates(checker::Options options);

}  // namespace svc
