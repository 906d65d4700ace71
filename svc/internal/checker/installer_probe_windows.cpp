// Stands in for a release's installer in tests: writes the arguments it was started with to
// the file named by INSTALLER_PROBE_OUT, then sets the event named by INSTALLER_PROBE_EVENT.
#include <windows.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  char out[MAX_PATH] = {}, event[MAX_PATH] = {};
  if (GetEnvironmentVariableA("INSTALLER_PROBE_OUT", out, MAX_PATH) == 0 ||
      GetEnvironmentVariableA("INSTALLER_PROBE_EVENT", event, MAX_PATH) == 0) {
    return 2;
  }
  std::ofstream(out, std::ios::binary) << args;
  HANDLE ran = OpenEventA(EVENT_MODIFY_STATE, FALSE, event);
  if (ran == nullptr) return 1;
  SetEvent(ran);
  CloseHandle(ran);
  return 0;
}
