// Package fdx: one owner for a POSIX file descriptor.
//
// `Fd` closes the descriptor it owns when it is destroyed or reset, so the Linux layers never
// write a close by hand and never leak one on an early return. It is move-only; `Release` hands
// the descriptor to a caller that takes over closing it. Not thread-safe: one owner at a time.
#pragma once

#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fdx {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }

  // The descriptor, or -1 when none is owned.
  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  explicit operator bool() const { return Valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes `fd` instead.
  void Reset(int fd = -1) {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace fdx
