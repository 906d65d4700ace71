// A build of the svc program for tests on a real control manager: the host, commands and event
// log are the program's own, but the service runs Updates that append "start" or "stop" to
// recording_service.log beside the executable instead of checking for releases. A service has
// no console and no environment of its test, so the file next to the program is how it reports.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "svc/commands.h"
#include "svc/host.h"

namespace {

std::wstring RecordPath() {
  std::wstring exe(MAX_PATH, L'\0');
  DWORD n = 0;
  while ((n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()))) ==
         exe.size()) {
    exe.resize(exe.size() * 2);
  }
  exe.resize(n);
  return exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"recording_service.log";
}

class RecordingUpdates final : public svc::Updates {
 public:
  void Start() override { Record("start"); }
  void Stop() override { Record("stop"); }

 private:
  static void Record(const char* what) {
    std::ofstream(std::filesystem::path(RecordPath()), std::ios::app) << what << "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return svc::Main(args, svc::DefaultPlatform([] { return std::make_unique<RecordingUpdates>(); }));
}
