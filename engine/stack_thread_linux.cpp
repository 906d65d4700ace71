/*
 * Starts a POSIX thread with the requested stack size, passes fn's address to a trampoline through
 * the void pointer argument, and joins the thread.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "engine/stack_thread.h"

namespace treesync {
namespace {

void* trampoline(void* arg) noexcept {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

errorx::Error RunWithStack(std::size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return errorx::New(std::string("error preparing thread: ") + std::strerror(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread{};
  // A rejected stack size skips creation, and rc then carries that error to the shared message
  // below.
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, trampoline,
                        const_cast<void*>(static_cast<const void*>(&fn)));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return errorx::New(std::string("error starting thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace treesync
