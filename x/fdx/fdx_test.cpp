/*
 * Checks that Fd closes what it owns on scope exit, on Reset and on move assignment, and that
 * Release leaves the descriptor open. Each case opens /dev/null and probes the number afterwards.
 */
#include "x/fdx/fdx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A closed number makes fcntl fail with EBADF; any other result counts as open.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int OpenNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(Fd, ClosesOnDestructionResetAndMoveAssignment) {
  int first = OpenNull();
  { fdx::Fd owner(first); }
  EXPECT_FALSE(IsOpen(first));

  fdx::Fd owner(OpenNull());
  int second = owner.Get();
  owner.Reset(OpenNull());
  EXPECT_FALSE(IsOpen(second));

  int third = owner.Get();
  fdx::Fd other(OpenNull());
  int fourth = other.Get();
  other = std::move(owner);
  EXPECT_FALSE(IsOpen(fourth));
  EXPECT_EQ(other.Get(), third);
  EXPECT_FALSE(owner.Valid());
}

TEST(Fd, ReleaseHandsOverWithoutClosing) {
  fdx::Fd owner(OpenNull());
  int fd = owner.Release();
  EXPECT_FALSE(owner);
  EXPECT_TRUE(IsOpen(fd));
  ::close(fd);
}

}  // namespace
