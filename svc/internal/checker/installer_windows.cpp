// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "svc/internal/checker/installer.h"
#include "x/utf16x/utf16x.h"

namespace checker::installer {
namespace {

// Name of the download folder below the base. The test builds a folder of exactly this name to
// check that an open one is refused.
constexpr const wchar_t* kFolderName = L"vantoro-updater";
// Full control for the system, the administrators and the folder's owner (the account the
// service runs as); nothing inherited from the parent folder, nothing for anyone else.
constexpr const wchar_t* kFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
// Rights that let an account change what the folder holds or who may do so.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                               FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Builds an error from what plus the system's text for code. FORMAT_MESSAGE_ALLOCATE_BUFFER makes
// FormatMessageW allocate buf itself, so the address of the pointer is passed, cast as the buffer,
// and the memory is released with LocalFree.
errorx::Error Win(const std::string& what, DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // n counts wide characters without the terminator. When no text comes back, the numeric code is
  // used instead, e.g. "mkdir X: Win32 error 5".
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  // System messages end in a line break and may end in spaces; trimming them keeps the error on
  // one line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return errorx::New(what + ": " +
                     (text.empty() ? "Win32 error " + std::to_string(code) : utf16x::Narrow(text)));
}

// Move-only owner of a Win32 HANDLE. Both INVALID_HANDLE_VALUE and null count as empty, because
// Win32 calls report failure with one or the other, and an empty handle is never closed.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  // A self-move is skipped so the handle is not closed before it is taken over.
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  void Reset() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  [[nodiscard]] HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// The user of this process's token, as a SID copied into buf.
PSID ProcessUser(std::string& buf) {
  // The token handle is closed on the success path below.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD need = 0;
  // This first call only asks for the size: it fails and sets need, and buf is then sized to hold
  // the TOKEN_USER.
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  buf.assign(need, '\0');
  const BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), need, &need);
  CloseHandle(token);
  // The returned SID points into buf, so buf must outlive it. Null on failure, which Trusted
  // treats as having no self to match.
  return ok ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid : nullptr;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(sid, type) != FALSE;
}

// Whether sid is an account trusted with the download folder.
bool Trusted(PSID sid, PSID owner, PSID self) {
  // The owner-rights SID is accepted next to the concrete owner, so a folder made from
  // kFolderSddl, which grants the folder's owner full control, passes its own check.
  return IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnown(sid, WinCreatorOwnerRightsSid) || (owner != nullptr && EqualSid(sid, owner)) ||
         (self != nullptr && EqualSid(sid, self));
}

// Refuses a folder that accounts other than the trusted ones may write to.
errorx::Error CheckPrivate(HANDLE dir, const std::string& name) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // sd owns the memory that owner and dacl point into, so it is freed only after the loop has
  // finished with them.
  const DWORD rc =
      GetSecurityInfo(dir, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Win("security of " + name, rc);
  std::string selfBuf;
  PSID self = ProcessUser(selfBuf);
  bool open = dacl == nullptr;  // no DACL: everyone has every right
  // An owner outside the trusted set could rewrite the DACL, so that alone makes the folder open.
  // owner is passed as null here so the owner cannot vouch for itself.
  if (!open && !Trusted(owner, nullptr, self)) open = true;
  // The loop stops at the first untrusted entry that grants a write right.
  for (DWORD i = 0; !open && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Only allow entries that apply to the folder itself are weighed; entries that only pass on to
    // children grant this folder nothing.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inline, starting at SidStart, so its address is the SID.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // Any one write right is enough, e.g. an entry giving everyone full control includes
    // FILE_WRITE_DATA and makes the folder open, as the test expects.
    if ((allowed->Mask & kWriteRights) != 0 && !Trusted(sid, owner, self)) open = true;
  }
  LocalFree(sd);
  if (open) return errorx::New("download folder " + name + " can be written by other accounts");
  return {};
}

// Volume serial number plus the 64-bit file index, split into two halves, identify a file on its
// volume. Seal compares this against the value Create recorded.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

errorx::Result<BY_HANDLE_FILE_INFORMATION> InfoOf(HANDLE h, const std::string& name) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info))
    return errorx::Fail(Win("stat " + name, GetLastError()));
  return info;
}

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

struct File::Handle {
  installer::Handle h;
  FileId id{};
  bool sealed = false;
};

// GetTempPathW returns the length written without the terminator, or the size needed when the
// buffer is too small. So n above MAX_PATH means the path did not fit, and the fixed folder is
// used instead.
std::filesystem::path TempFolder() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(buf, n));
}

errorx::Result<std::filesystem::path> PrivateFolder(const std::filesystem::path& base) {
  const auto dir = base / kFolderName;
  const std::string name = dir.string();
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The descriptor takes effect only when the folder is newly made. An existing folder keeps its
  // own rights and is judged by CheckPrivate below.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return errorx::Fail(Win("security descriptor", GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const BOOL made = CreateDirectoryW(dir.c_str(), &sa);
  // The error is read at once, before LocalFree can change it.
  const DWORD err = GetLastError();
  LocalFree(sd);
  // ERROR_ALREADY_EXISTS is also reported for an existing file of that name; such a file fails the
  // directory attribute check that follows.
  if (!made && err != ERROR_ALREADY_EXISTS) return errorx::Fail(Win("mkdir " + name, err));
  // Checked through a handle of the folder itself, never of what a link points to.
  installer::Handle h(
      CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. The broad share mode lets
  // the check run while others hold the folder open.
  if (!h) return errorx::Fail(Win("open " + name, GetLastError()));
  auto info = InfoOf(h.Get(), name);
  if (!info) return errorx::Fail(info.error());
  // With FILE_FLAG_OPEN_REPARSE_POINT a junction or link is opened as itself, so its reparse
  // attribute shows here and it is refused.
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return errorx::Fail(errorx::New("download folder " + name + " is no plain folder"));
  }
  if (auto bad = CheckPrivate(h.Get(), name)) return errorx::Fail(bad);
  return dir;
}

File::File(std::filesystem::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

errorx::Result<File> File::Create(const std::filesystem::path& path) {
  const std::string name = path.string();
  {
    // A link in the file's place is refused rather than followed or replaced.
    installer::Handle existing(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // When nothing exists at the path, CREATE_ALWAYS below makes the file. The block closes
    // existing before the file is opened for writing.
    if (existing) {
      auto info = InfoOf(existing.Get(), name);
      if (!info) return errorx::Fail(info.error());
      if ((info->dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
          0) {
        return errorx::Fail(errorx::New(name + " is not a regular file"));
      }
    }
  }
  auto h = std::make_unique<Handle>();
  // Nobody else may open the file while it is written.
  h->h = installer::Handle(
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Share mode 0 keeps every other open out while the handle lives.
  if (!h->h) return errorx::Fail(Win("open " + name, GetLastError()));
  auto info = InfoOf(h->h.Get(), name);
  if (!info) return errorx::Fail(info.error());
  // A link count of 1 means no other name reaches the same bytes, so they cannot be changed
  // through a hard link placed elsewhere.
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || info->nNumberOfLinks != 1) {
    return errorx::Fail(errorx::New(name + " is not a regular file of its own"));
  }
  // The identity recorded here is what Seal checks the reopened file against.
  h->id = IdOf(*info);
  return File(path, std::move(h));
}

errorx::Result<void> File::Write(std::span<const std::byte> data) {
  if (handle_->sealed) return errorx::Fail(errorx::New("file is sealed"));
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so large spans are written in pieces of at most 1u << 30
    // bytes, e.g. 3.5 GiB takes four calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_->h.Get(), data.data(), chunk, &written, nullptr)) {
      return errorx::Fail(Win("write " + path_.string(), GetLastError()));
    }
    // written may be smaller than chunk; the rest goes out on the next pass.
    data = data.subspan(written);
  }
  return {};
}

errorx::Result<void> File::Seal() {
  // Sealing twice does nothing more.
  if (handle_->sealed) return {};
  // The writing handle goes (a program cannot be started while one is open), then the file is
  // opened again for reading only, sharing nothing but reading: until this handle is closed
  // nobody can write, rename or delete it. It must still be the file that was written.
  handle_->h.Reset();
  installer::Handle ro(CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!ro) return errorx::Fail(Win("reopen " + path_.string(), GetLastError()));
  auto info = InfoOf(ro.Get(), path_.string());
  if (!info) return errorx::Fail(info.error());
  // Between the Reset and the reopen, the path could point at something else. The same volume and
  // index, and a single link, show it is still the file that was written.
  if (!(IdOf(*info) == handle_->id) || info->nNumberOfLinks != 1) {
    return errorx::Fail(errorx::New("reopened " + path_.string() + " is another file"));
  }
  // The writing handle is already closed, so only the read-only one remains.
  handle_->h = std::move(ro);
  handle_->sealed = true;
  return {};
}

errorx::Result<std::string> File::ReadAll() {
  if (!handle_->sealed) return errorx::Fail(errorx::New("file is not sealed"));
  LARGE_INTEGER zero{};
  // Reads move the handle's file pointer, so it is set back to the start; this lets ReadAll be
  // called more than once.
  if (!SetFilePointerEx(handle_->h.Get(), zero, nullptr, FILE_BEGIN)) {
    return errorx::Fail(Win("seek " + path_.string(), GetLastError()));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle_->h.Get(), buf, sizeof buf, &n, nullptr)) {
      return errorx::Fail(Win("read " + path_.string(), GetLastError()));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

errorx::Result<void> File::Start(std::string_view arg) {
  if (!handle_->sealed) return errorx::Fail(errorx::New("file is not sealed"));
  // Started by its path while the sealed handle pins the verified bytes under that path.
  std::wstring line = L"\"" + path_.wstring() + L"\" " + std::filesystem::path(arg).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The path is given as the application name, so nothing is searched for from the command line.
  // FALSE keeps this process's handles, including the sealed one, out of the child, and
  // DETACHED_PROCESS leaves it without a console.
  if (!CreateProcessW(path_.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
    return errorx::Fail(Win("start " + path_.string(), GetLastError()));
  }
  // Both handles are closed at once: the installer is not waited for, and Start reports only
  // whether it began.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace checker::installer
