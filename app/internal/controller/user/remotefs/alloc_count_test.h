// Counts every allocation through operator new in the test program, so that a test can bound
// what one piece of work allocates.
#pragma once

#include <cstdint>

namespace remotefs {

std::uint64_t allocationCount();

}  // namespace remotefs
