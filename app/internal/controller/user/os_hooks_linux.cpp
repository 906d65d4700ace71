#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

#include "app/internal/controller/user/os_hooks_internal.h"
#include "x/logx/logx.h"
#include "x/uuidx/uuidx.h"

extern char** environ;

namespace user::os {

// There is no COM here: nothing to set up and nothing to undo.
errorx::Error comInitialize() {
  return {};
}
void comUninitialize() {}

errorx::Result<cfapi::Guid> newGuid() {
  std::array<std::byte, 16> b{};
  if (auto r = uuidx::RandomBytes(b); !r) return errorx::Fail(r.error());
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  cfapi::Guid g;
  g.Data1 = static_cast<std::uint32_t>(u8(0)) << 24 | static_cast<std::uint32_t>(u8(1)) << 16 |
            static_cast<std::uint32_t>(u8(2)) << 8 | u8(3);
  g.Data2 = static_cast<std::uint16_t>(u8(4) << 8 | u8(5));
  // Version 4, variant 1: a random GUID as CoCreateGuid makes them.
  g.Data3 = static_cast<std::uint16_t>(((u8(6) & 0x0F) | 0x40) << 8 | u8(7));
  g.Data4[0] = static_cast<std::uint8_t>((u8(8) & 0x3F) | 0x80);
  for (std::size_t i = 1; i < 8; ++i) g.Data4[i] = u8(8 + i);
  return g;
}

// Only a graphical session has a file manager to show; a headless run has nobody to see it.
void showFileExplorer(const std::string& folder) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
  // The folder is one argument of its own: no shell ever reads it.
  std::string program = "xdg-open";
  std::string arg = folder;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0) {
    logx::Warn("Error opening file manager", logx::String("os_path", folder),
               logx::String("error", std::strerror(rc)));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

errorx::Error setRootAsIndexed(const std::string& folder) {
  logx::Debug("No search index to add the storage folder to", logx::String("os_path", folder));
  return {};
}

}  // namespace user::os
