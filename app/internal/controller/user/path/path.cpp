/*
 * Implements both path values and the per-user service. RemotePath operations use "/" rules
 * whatever style they carry, while LocalPath operations use the style they carry. Every derived
 * value keeps the storage folder and style, so it can still be converted. The service hands its
 * folder and style to each path it makes, classifies remote paths by their text, and forwards
 * HandleItem to an atomically stored shell.
 */
#include "app/internal/controller/user/path/path.h"

#include <atomic>
#include <utility>
#include <vector>

namespace path {

using filepathx::Style;

std::string RemotePath::Base() const {
  return filepathx::Base(Style::kSlash, p_);
}

RemotePath RemotePath::Dir() const {
  return RemotePath(filepathx::Dir(Style::kSlash, p_), userPath_, style_);
}

// p_ goes first, so the elements are read relative to it. The join also cleans: "/home" joined
// with "../.." gives "/".
RemotePath RemotePath::Join(std::initializer_list<std::string_view> elements) const {
  std::vector<std::string_view> all;
  all.reserve(elements.size() + 1);
  all.push_back(p_);
  all.insert(all.end(), elements.begin(), elements.end());
  return RemotePath(filepathx::Join(Style::kSlash, all), userPath_, style_);
}

LocalPath RemotePath::ToLocalPath() const {
  // Remote paths come from the server. Cleaned as a rooted path first (with "\" read as a
  // separator where the local rules do so), ".." can never climb above the storage folder.
  std::string slashed = "/";
  slashed.append(filepathx::ToSlash(style_, p_));
  // Trace with Windows rules and p "/home/..\..\..\x". ToSlash gives "/home/../../../x", the
  // prefix makes it "//home/../../../x", and Clean stops ".." at the root, giving "/x". FromSlash
  // then makes "\x", and joining that to the storage folder gives "<folder>\x".
  const std::string rooted = filepathx::Clean(Style::kSlash, slashed);
  const std::string rel = filepathx::FromSlash(style_, rooted);
  return LocalPath(filepathx::Join(style_, {userPath_, rel}), userPath_, style_);
}

std::string LocalPath::Base() const {
  return filepathx::Base(style_, p_);
}

LocalPath LocalPath::Dir() const {
  return LocalPath(filepathx::Dir(style_, p_), userPath_, style_);
}

LocalPath LocalPath::Join(std::initializer_list<std::string_view> elements) const {
  std::vector<std::string_view> all;
  all.reserve(elements.size() + 1);
  all.push_back(p_);
  all.insert(all.end(), elements.begin(), elements.end());
  return LocalPath(filepathx::Join(style_, all), userPath_, style_);
}

RemotePath LocalPath::ToRemotePath() const {
  std::string_view rest = p_;
  // The storage folder is taken off only as whole elements: "C:\Drive2\x" does not lie in
  // "C:\Drive" and must not come out as "2/x".
  if (!userPath_.empty() && rest.starts_with(userPath_)) {
    const std::string_view after = rest.substr(userPath_.size());
    // With storage folder "D:\" and p "D:\home\a", after is "home\a". It has no leading separator,
    // but the folder ends in one, so "home/a" is returned.
    if (after.empty() || filepathx::IsSeparator(style_, after.front()) ||
        filepathx::IsSeparator(style_, userPath_.back())) {
      rest = after;
    }
  }
  return RemotePath(filepathx::ToSlash(style_, rest), userPath_, style_);
}

namespace {

class service final : public Path {
 public:
  service(std::string sub, std::string userPath, Style style)
      : sub_(std::move(sub)), userPath_(std::move(userPath)), style_(style) {}

  RemotePath NewRemotePath(std::string p) const override {
    return RemotePath(std::move(p), userPath_, style_);
  }
  LocalPath NewLocalPath(std::string p) const override {
    return LocalPath(std::move(p), userPath_, style_);
  }
  const std::string& GetUserPath() const override { return userPath_; }

  void SetShell(std::shared_ptr<Shell> shell) override { shell_.store(std::move(shell)); }

  bool InHome(const RemotePath& p) const override { return p.String().starts_with("/home"); }
  bool InShares(const RemotePath& p) const override { return p.String().starts_with("/shares"); }
  bool InTrash(const RemotePath& p) const override { return p.String().starts_with("/trash"); }

  bool IsProtectedRootLocation(const RemotePath& p) const override {
    const std::string& t = p.String();
    return t == "/" || t == "/shares" || t == "/trash";
  }

  bool SkipPath(const RemotePath& p) const override {
    // The location test runs first, so the root and "/other" are skipped whatever their names. The
    // conflict marker is searched in the whole path, so everything under a conflict-copy folder is
    // skipped too.
    if (!InHome(p) && !InShares(p) && !InTrash(p)) return true;
    return p.String().find("(Local Conflict)") != std::string::npos;
  }

  bool IgnoreDecisionActionPath(const RemotePath& p) const override {
    return p.Base() == "desktop.ini";
  }

  void HandleItem(const RemotePath& p) const override {
    // load returns its own shared_ptr copy, which keeps the shell alive for this call. Before
    // SetShell it is null, and nothing happens.
    if (auto shell = shell_.load()) shell->HandleItem(p);
  }

 private:
  const std::string sub_;
  const std::string userPath_;
  const Style style_;
  std::atomic<std::shared_ptr<Shell>> shell_;  // set once by SetShell
};

}  // namespace

std::unique_ptr<Path> New(std::string sub, std::string userPath, Style localStyle) {
  return std::make_unique<service>(std::move(sub), std::move(userPath), localStyle);
}

}  // namespace path
