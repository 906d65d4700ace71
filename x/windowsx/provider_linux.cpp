// The file manager's side pane on Linux: the user's GTK bookmarks file, one "URI label" per
// line. Which folder a provider added is remembered in a file of its own, so that removing a
// provider needs only its id.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "x/fdx/fdx.h"
#include "x/windowsx/provider.h"

namespace windowsx {
namespace {

namespace fs = std::filesystem;

errorx::Error sysError(const fs::path& path, int err) {
  return errorx::New(path.string() + ":" + std::strerror(err));
}

errorx::Result<fs::path> configHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config";
  return errorx::Fail(errorx::New("neither XDG_CONFIG_HOME nor HOME is an absolute path"));
}

fs::path bookmarksFile(const fs::path& config) {
  return config / "gtk-3.0" / "bookmarks";
}

fs::path providerFile(const fs::path& config, const std::string& id) {
  return config / "vantoro-kestrow" / "providers" / id;
}

// The file's bytes; nullopt when it does not exist.
errorx::Result<std::optional<std::string>> readFile(const fs::path& path) {
  fdx::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return errorx::Fail(sysError(path, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorx::Fail(sysError(path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Replaces the file at path (or, when it is a link, the file it leads to) by data in one step:
// readers see either the old content or the new one, never a part. A new file gets mode 0644;
// an existing one keeps its mode.
errorx::Error writeAtomically(fs::path path, const std::string& data) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    path = fs::weakly_canonical(path, ec);
    if (ec) return sysError(path, ec.value());
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return sysError(path.parent_path(), ec.value());
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tmp = path.string() + ".XXXXXX";
  fdx::Fd fd(::mkstemp(tmp.data()));
  if (!fd) return sysError(path, errno);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return sysError(path, err);
  };
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.Get(), mode) != 0 || ::fsync(fd.Get()) != 0) return fail(errno);
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

// A file URI as GTK writes it: the path's bytes, with those outside the unreserved and path
// characters percent-encoded.
std::string fileURI(const std::string& folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : folder) {
    if (std::isalnum(c) != 0 || std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

std::string entryLine(const std::string& uri) {
  return uri + " " + std::string(CloudProviderDisplayName);
}

// The lines of text, each without its line break.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The text without the lines that are exactly line; the rest, line breaks included, unchanged.
std::string withoutLine(const std::string& text, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) != 0) out.append(text, start, next - start);
    start = next;
  }
  return out;
}

errorx::Error removeBookmark(const fs::path& file, const std::string& uri) {
  auto text = readFile(file);
  if (!text) return text.error();
  if (!*text) return {};
  const std::string kept = withoutLine(**text, entryLine(uri));
  if (kept == **text) return {};
  return writeAtomically(file, kept);
}

errorx::Error addBookmark(const fs::path& file, const std::string& uri) {
  auto text = readFile(file);
  if (!text) return text.error();
  std::string content = text->value_or("");
  for (const std::string& line : splitLines(content)) {
    // Ours already, or bookmarked by the user under a label of their own.
    if (line == uri || line.starts_with(uri + " ")) return {};
  }
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += entryLine(uri) + "\n";
  return writeAtomically(file, content);
}

}  // namespace

errorx::Error CreateUserCloudProvider(std::string_view providerId, std::string_view storageFolder) {
  auto id = ProviderIdFromAuthId(providerId);
  if (!id) return id.error();
  if (storageFolder.empty() || storageFolder.front() != '/') {
    return errorx::New("storage folder is not an absolute path");
  }
  auto config = configHome();
  if (!config) return config.error();
  const fs::path record = providerFile(*config, *id);
  const fs::path bookmarks = bookmarksFile(*config);
  const std::string uri = fileURI(std::string(storageFolder));

  auto previous = readFile(record);
  if (!previous) return previous.error();
  if (*previous && **previous != uri + "\n") {
    // The provider's folder moved: its old entry goes.
    std::string old = **previous;
    if (!old.empty() && old.back() == '\n') old.pop_back();
    if (auto err = removeBookmark(bookmarks, old)) return err;
  }
  if (auto err = writeAtomically(record, uri + "\n")) return err;
  return addBookmark(bookmarks, uri);
}

std::vector<errorx::Error> DeleteUserCloudProvider(std::string_view providerId) {
  std::vector<errorx::Error> errs;
  auto id = ProviderIdFromAuthId(providerId);
  if (!id) {
    errs.push_back(id.error());
    return errs;
  }
  auto config = configHome();
  if (!config) {
    errs.push_back(config.error());
    return errs;
  }
  const fs::path record = providerFile(*config, *id);
  auto uri = readFile(record);
  if (!uri) {
    errs.push_back(uri.error());
    return errs;
  }
  if (!*uri) return errs;  // never created, or already removed
  std::string line = **uri;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (auto err = removeBookmark(bookmarksFile(*config), line)) {
    errs.push_back(err);
    return errs;  // the record stays, so that a later removal can try again
  }
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) errs.push_back(sysError(record, errno));
  return errs;
}

}  // namespace windowsx
