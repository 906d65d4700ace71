// The downloads of new files in one folder, carried out together.
//
// The first synchronisation of a drive decides one download per remote file, and the decision
// tree hands out a folder's files together once the folder exists. Each download on its own
// costs a call to the placeholder layer and a database transaction; a worker that takes one of
// them takes the others of the same folder that are due as well and makes all their
// placeholders in one call and all their records in one transaction. Each decision still has
// its own attempt: its own re-check, its own logs, its own outcome (cleared, dropped or put
// back), exactly as if it had run alone.

#include <chrono>

#include "app/internal/controller/user/decision/internal.h"
#include "x/dirx/dirx.h"

namespace decision {

namespace {

using namespace std::chrono_literals;

// Downloads carried out together at most, so that one worker's share stays short.
constexpr std::size_t kMaxBatch = 256;
// Siblings due this much later than the first are taken too: the tree hands out a folder's
// files in one burst, so they fall due within a few milliseconds of each other. A retry, which
// waits the queue's whole delay, is not taken much earlier than it is due.
constexpr clockx::Duration kBatchWindow = 200ms;
// Where the placeholder layer links a new file under its name itself, it refuses a name that is
// already taken, by whatever stands there, and leaves that as it is. Its refusal then tells which
// members must run alone, and nothing is looked up on disk before the call; a first
// synchronisation would otherwise look up every new file once more. Elsewhere each name is
// looked up first, as a single download does.
bool takenNamesRefused() {
  return cfapi::kCreateFinishesPlaceholders;
}

// The folder part of a remote path ("/home/a" for "/home/a/b.txt").
std::string_view folderOf(std::string_view p) {
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
}

bool isDownload(const treesync::Decision& d) {
  return d.Flag == treesync::DecisionFlag::DecisionDownloadRemote;
}

}  // namespace

std::vector<DecisionItem> handle::takeSiblingDownloads(const DecisionItem& item) const {
  const treesync::Decision& d = item->Value();
  if (!isDownload(d) || !o_.localDecisionQueue) return {};
  if (o_.pathx->IgnoreDecisionActionPath(o_.pathx->NewRemotePath(d.RelativePath))) return {};
  // "/home/f/" for "/home/f/a.txt": a sibling's path starts with it and has no "/" after it.
  const std::string_view prefix =
      std::string_view(d.RelativePath).substr(0, folderOf(d.RelativePath).size() + 1);
  return o_.localDecisionQueue->TakeReady(
      [prefix](const treesync::Decision& other) {
        const std::string_view p = other.RelativePath;
        return isDownload(other) && p.size() > prefix.size() && p.starts_with(prefix) &&
               p.find('/', prefix.size()) == std::string_view::npos;
      },
      kMaxBatch - 1, kBatchWindow);
}

void handle::handleDownloadBatch(const contextx::Sync& ctx, const DecisionItem& first,
                                 const std::vector<DecisionItem>& siblings) {
  auto [c, stop] = ctx.WithCancel();
  const contextx::StopOnExit guard{stop};
  logx::Debug("Carrying out downloads together", logx::String("user", o_.sub),
              logx::String("relative_path", std::string(folderOf(first->Value().RelativePath))),
              logx::Int("count", static_cast<std::int64_t>(siblings.size() + 1)));

  // The files that are new locally, with the server's records, go into the shared call; every
  // other decision that still holds runs alone, as it would without the batch.
  struct member {
    DecisionItem item;
    path::RemotePath r;
  };
  // The re-checks read both sides for all of them at once; each is then judged on its own.
  std::vector<treesync::Decision> decisions;
  decisions.reserve(siblings.size() + 1);
  decisions.push_back(first->Value());
  for (const DecisionItem& s : siblings) decisions.push_back(s->Value());
  const std::vector<errorx::Result<bool>> holds = o_.syncProvider->CheckDecisions(c, decisions);

  std::vector<member> fresh;
  std::vector<api::FolderChild> records;
  for (std::size_t n = 0; n <= siblings.size(); ++n) {
    const DecisionItem& item = n == 0 ? first : siblings[n - 1];
    const treesync::Decision& d = item->Value();
    logHandlingNotUpload(d);
    errorx::Result<bool> held = errorx::Fail(errorx::New("the re-check answered fewer decisions"));
    if (n < holds.size()) held = holds[n];
    if (!settleRecheck(c, item, /*upload=*/false, held)) continue;
    path::RemotePath r = o_.pathx->NewRemotePath(d.RelativePath);
    auto record = o_.rfs->GetChild(r);
    bool absent = true;
    if (!takenNamesRefused()) {
      auto st = dirx::Stat(r.ToLocalPath().String());
      absent = !st && errorx::Is(st.error(), dirx::ErrNotExist);
    }
    if (!record || record->Type != api::kTypeFile || !absent) {
      runAndFinish(c, item, r);
      continue;
    }
    fresh.push_back({item, std::move(r)});
    records.push_back(std::move(*record));
  }
  if (fresh.empty()) return;

  const path::RemotePath folder = fresh.front().r.Dir();
  std::vector<bool> taken;
  std::vector<errorx::Error> errs = createPlaceholders(folder, records, &taken);

  // The records of the files made, in one transaction. An item the database still holds at
  // such a path (a file the user deleted) goes first, as a single download would remove it.
  std::vector<idb::FileSystemItemCreation> creations;
  std::vector<std::size_t> creationOf;  // index into fresh of each creation
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (errs[i]) continue;
    const path::RemotePath& r = fresh[i].r;
    logx::Debug("Adding to db", logx::String("user", o_.sub),
                logx::String("relative_path", r.String()), logx::String("commited", "CommitedYes"));
    if (o_.udb->GetFileSystemItem(r.String())) {
      if (auto del = o_.udb->DeleteFileSystemItem(r.String());
          !del && !errorx::Is(del.error(), idb::ErrFsItemNotFound)) {
        errs[i] = del.error();
        continue;
      }
    }
    model::FileSystemItem it;
    it.Name = r.Base();
    it.Etag = records[i].Etag.value_or("");
    it.SetModifiedAt(timestampOf(records[i].ModifiedAt));
    it.Size = records[i].Size.value_or(0);
    it.Commited = treesync::CommitedFlag::CommitedYes;
    creations.push_back({r.String(), std::move(it)});
    creationOf.push_back(i);
  }
  if (!creations.empty()) {
    const std::vector<errorx::Error> created = o_.udb->CreateFileSystemItems(std::move(creations));
    for (std::size_t k = 0; k < creationOf.size(); ++k) {
      errs[creationOf[k]] =
          k < created.size() ? created[k] : errorx::New("the item database answered fewer entries");
    }
  }

  // The decisions carried out are cleared from the tree together; each is then reported.
  std::vector<treesync::Decision> done;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!errs[i]) done.push_back(fresh[i].item->Value());
  }
  const std::vector<errorx::Error> cleared = o_.decisionQueue->SucceedEach(c, done);
  std::size_t k = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (errs[i] && takenNamesRefused() && taken[i]) {
      // Something stands under the name: the download runs alone, which replaces only a
      // committed copy and keeps anything newer, as it would have without the batch.
      runAndFinish(c, fresh[i].item, fresh[i].r);
      continue;
    }
    if (errs[i]) {
      failAttempt(c, fresh[i].item, fresh[i].r, errs[i]);
      continue;
    }
    logx::Info("Item created locally", logx::String("user", o_.sub),
               logx::String("relative_path", fresh[i].r.String()));
    const errorx::Error err =
        k < cleared.size() ? cleared[k] : errorx::New("the decision tree answered fewer entries");
    reportSucceed(fresh[i].item->Value(), err);
    ++k;
  }
}

}  // namespace decision
