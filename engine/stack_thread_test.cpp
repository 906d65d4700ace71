#include "engine/stack_thread.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace treesync {
namespace {

// Recurses with a 4 KiB frame; the array keeps the frames from being merged.
[[gnu::noinline]] std::uintptr_t deep(int n, volatile char* prev) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  frame[4095] = prev ? prev[0] : 0;
  if (n == 0) return reinterpret_cast<std::uintptr_t>(&frame[0]);
  return deep(n - 1, frame) + frame[4095] * 0;
}

TEST(RunWithStackTest, GivesTheRequestedStack) {
  // 16k frames of 4 KiB need 64 MiB, far beyond any default thread stack.
  std::uintptr_t bottom = 0;
  int top = 0;
  ASSERT_FALSE(RunWithStack(96u << 20, [&] {
    bottom = deep(16 * 1024, nullptr);
    top = 1;
  }));
  EXPECT_EQ(top, 1);
  EXPECT_NE(bottom, 0u);
}

}  // namespace
}  // namespace treesync
