/*
 * Builds one user's session through user::New, using the request's folder, server and CA file. A
 * provider that always returns the command-line token supplies access. A ProgressFront forwards
 * the session's progress notifications to the request's Progress. The resulting record is wrapped
 * in UserSession, which reads its activity, online state and root from that record.
 */
#include "app/cmd/kestrow/session.h"

#include "app/internal/controller/user/remotefs/remotefs.h"
#include "app/internal/controller/user/session.h"
#include "app/internal/frontnotify/frontnotify.h"

namespace kestrow {

namespace {

// The session's progress notifications, shown by the sync command.
class ProgressFront final : public frontnotify::Handle {
 public:
  explicit ProgressFront(Progress* progress) : progress_(progress) {}
  // With a null Progress, every notification is dropped.
  void NotifyProgressBuildingCache(std::int64_t current, std::int64_t total) override {
    if (progress_) progress_->BuildingCache(current, total);
  }
  void NotifyProgressCheckingChanges(std::int64_t current, std::int64_t total) override {
    if (progress_) progress_->CheckingChanges(current, total);
  }
  // Database migration progress is not shown.
  void NotifyProgressMigratingDB(std::int64_t, std::int64_t) override {}
  void NotifyTotalSyncRemainingItems(std::int64_t total) override {
    if (progress_) progress_->Waiting(total);
  }

 private:
  Progress* progress_;
};

class UserSession final : public Session {
 public:
  explicit UserSession(std::shared_ptr<user::handle> record) : record_(std::move(record)) {}
  user::handle::Activity Activity() const override { return record_->GetActivity(); }
  bool Online() const override {
    // Reports offline both when the record has no remote stage and when that stage is offline.
    const auto& remote = record_->Stages().remote;
    return remote && remote->IsOnline();
  }
  std::string Root() const override { return record_->Info().storagePath; }

 private:
  std::shared_ptr<user::handle> record_;
};

}  // namespace

errorx::Result<std::unique_ptr<Session>> StartUserSession(const contextx::Sync& ctx,
                                                          const SessionRequest& request) {
  user::UserAddOptions first{.StoragePath = request.folder};
  user::NewOptions extra;
  extra.server.host = request.server;
  extra.server.caFile = request.caFile;
  // The token of the command line is all there is: a refresh gives the same one, and a server
  // that refuses it makes the requests fail visibly.
  extra.server.getAccessToken = [token = request.token](const contextx::Sync&,
                                                        bool) -> errorx::Result<std::string> {
    return token;
  };
  // A ProgressFront is made even when request.progress is null; it then ignores every
  // notification.
  auto record = user::New(ctx, request.user, std::make_shared<ProgressFront>(request.progress),
                          &first, std::move(extra));
  // A failure from user::New is passed on unchanged, and the session shares ownership of the
  // record.
  if (!record) return errorx::Fail(record.error());
  return std::make_unique<UserSession>(std::move(*record));
}

}  // namespace kestrow
