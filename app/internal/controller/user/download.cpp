// On-demand downloads: the fetch-data and cancel callbacks of the cloud files layer, one task per
// requested range, and the map of running downloads.
#include <exception>
#include <string>
#include <utility>

#include "app/internal/api/api.h"
#include "app/internal/controller/user/cf_file_writer.h"
#include "app/internal/controller/user/user.h"
#include "common/httpx/httpx.h"
#include "x/logx/logx.h"
#include "x/transactionx/transactionx.h"

namespace user {
namespace {

std::string signatureOf(const path::LocalPath& localPath, std::int64_t offset,
                        std::int64_t length) {
  return localPath.String() + std::to_string(offset) + std::to_string(length);
}

}  // namespace

CfTransfer& handle::transfer() {
  // Set once, before any callback can run: the session gives none outside tests.
  static const std::shared_ptr<CfTransfer> real = NewCfTransfer();
  return parts_.transfer ? *parts_.transfer : *real;
}

void handle::fetchDataCallback(const cfapi::CfCallbackInfo* info,
                               const cfapi::CfCallbackParametersFetchData* params) {
  const std::string& authId = parts_.info.authId;
  if (info == nullptr || params == nullptr) {
    logx::Error("FetchData callback without its request", logx::String("user", authId));
    return;
  }
  osFetchDataParameters op;
  op.op.ConnectionKey = info->ConnectionKey;
  op.op.TransferKey = info->TransferKey;
  op.op.CorrelationVector = info->CorrelationVector.get();
  op.op.RequestKey = info->RequestKey;
  op.correlation = info->CorrelationVector;
  const path::LocalPath localPath =
      parts_.path->NewLocalPath(info->VolumeDosName + info->NormalizedPath);
  const std::int64_t offset = params->RequiredFileOffset;
  const std::int64_t length = params->RequiredLength;
  // Nothing may escape to the cloud files layer, and the request must never be left to its
  // time-out: whatever goes wrong here completes it as failed.
  try {
    std::shared_ptr<const transactionx::Transaction> trs = transactionx::New();
    trs->Info("FetchData callback", logx::String("volume", info->VolumeDosName),
              logx::String("path", info->NormalizedPath), logx::Int("required_offset", offset),
              logx::Int("required_length", length));
    // Only the required range is served; the optional range Windows may offer is ignored.
    fetchFileToLocal(std::move(trs), localPath, localPath.ToRemotePath(), offset, length,
                     signatureOf(localPath, offset, length), op);
  } catch (...) {
    logx::Error("FetchData callback crashed", logx::String("user", authId),
                logx::String("os_path", localPath.String()),
                logx::String("recover", contextx::FaultText(std::current_exception())));
    notifyDownloadError(localPath, offset, length, op);
  }
}

void handle::fetchFileToLocal(std::shared_ptr<const transactionx::Transaction> trs,
                              const path::LocalPath& localPath, const path::RemotePath& remotePath,
                              std::int64_t offset, std::int64_t length,
                              const DownloadSignature& signature,
                              const osFetchDataParameters& params) {
  // Items in the trash are never downloaded.
  if (parts_.path->InTrash(remotePath) || !parts_.api) {
    notifyDownloadError(localPath, offset, length, params);
    return;
  }
  // The entry is stored before the task starts, so that a cancel arriving at once finds it.
  auto [dl, stopDl] = parts_.ctx.WithCancel();
  const std::uint64_t id = startingDownload(signature, stopDl);
  const errorx::Error started = contextx::Go(parts_.ctx, [this, dl, stopDl, id, trs, localPath,
                                                          remotePath, offset, length, signature,
                                                          params] {
    downloadEnd end = downloadEnd::kFailed;
    try {
      end = download(dl, *trs, localPath, remotePath, offset, length, params);
    } catch (...) {
      logx::Error("Download crashed", logx::String("user", parts_.info.authId),
                  logx::String("os_path", localPath.String()), logx::String("uuid", trs->UUID()),
                  logx::String("recover", contextx::FaultText(std::current_exception())));
    }
    // The download is over once its end is known: a cancel from now on has nothing to stop.
    endingDownload(signature, id);
    stopDl();
    finishRequest(end, localPath, offset, length, params);
  });
  if (started) {
    trs->Error("Error starting download", logx::String("os_path", localPath.String()),
               logx::Err(started));
    endingDownload(signature, id);
    stopDl();
    notifyDownloadError(localPath, offset, length, params);
  }
}

void handle::finishRequest(downloadEnd end, const path::LocalPath& localPath, std::int64_t offset,
                           std::int64_t length, const osFetchDataParameters& params) {
  switch (end) {
    case downloadEnd::kFailed:
      notifyDownloadError(localPath, offset, length, params);
      break;
    case downloadEnd::kCancelled:
      notifyDownloadCancel(localPath, offset, length, params);
      break;
    case downloadEnd::kDelivered:
    case downloadEnd::kDropped:
      break;
  }
}

handle::downloadEnd handle::download(const contextx::Sync& dl, const transactionx::Transaction& trs,
                                     const path::LocalPath& localPath,
                                     const path::RemotePath& remotePath, std::int64_t offset,
                                     std::int64_t length, const osFetchDataParameters& params) {
  trs.Info("Starting download", logx::String("relative_path", remotePath.String()),
           logx::String("os_path", localPath.String()), logx::Int("offset", offset),
           logx::Int("length", length));
  auto body = parts_.api->DownloadFile(dl, remotePath.String(), offset, length);
  if (!body) {
    trs.Info("Error download", logx::String("relative_path", remotePath.String()),
             logx::String("os_path", localPath.String()), logx::Int("offset", offset),
             logx::Int("length", length));
    return downloadEnd::kFailed;
  }
  const downloadEnd end = osFetchFileToLocal(dl, trs, localPath, **body, offset, length, params);
  (*body)->Close();
  return end;
}

handle::downloadEnd handle::osFetchFileToLocal(const contextx::Sync& dl,
                                               const transactionx::Transaction& trs,
                                               const path::LocalPath& localPath,
                                               httpx::ResponseBody& body, std::int64_t offset,
                                               std::int64_t length,
                                               const osFetchDataParameters& params) {
  cfFileWriter w(trs, localPath, params.op, offset, length, transfer());
  trs.Debug("Copying the buffer", logx::String("os_path", localPath.String()),
            logx::Int("offset", offset), logx::Int("length", length));
  const errorx::Error err = copyBody(dl, body, w);
  if (err) {
    trs.Debug("Post buffer copied", logx::String("os_path", localPath.String()),
              logx::Int("offset", offset), logx::Int("length", length), logx::Err(err));
    // Windows dropped the request itself and wants no answer.
    if (cfapi::ErrCloudRequestCanceled.Is(err)) return downloadEnd::kDropped;
    // The whole range is with Windows, which has completed the request: a cancel or a failed
    // read of the body's end changes nothing. More data than requested is still reported.
    if (w.Written() == length && !errorx::Is(err, ErrRangeComplete) &&
        !errorx::Is(err, ErrShortWrite)) {
      return downloadEnd::kDelivered;
    }
    if (errorx::Is(err, contextx::ErrCanceled) || dl.Err()) return downloadEnd::kCancelled;
    return downloadEnd::kFailed;
  }
  // The body ended before the range was complete: Windows would wait for the rest until its
  // time-out, so the request is failed now. The partial buffer is not transferred, since only
  // the end of the range may be a transfer of an odd size.
  if (w.Written() < length) {
    trs.Info("Download ended before the requested range",
             logx::String("os_path", localPath.String()), logx::Int("offset", offset),
             logx::Int("length", length), logx::Int("received", w.Written() + w.Pending()));
    return downloadEnd::kFailed;
  }
  return downloadEnd::kDelivered;
}

std::uint64_t handle::startingDownload(const DownloadSignature& signature,
                                       contextx::StopFunc stop) {
  const std::uint64_t id = nextDownloadId_.fetch_add(1);
  inProgressDownloads_.Store(signature, downloadEntry{.id = id, .stop = std::move(stop)});
  return id;
}

void handle::endingDownload(const DownloadSignature& signature, std::uint64_t id) {
  (void)inProgressDownloads_.DeleteIf(signature,
                                      [id](const downloadEntry& e) { return e.id == id; });
}

void handle::cancelDownload(const DownloadSignature& signature) {
  if (auto entry = inProgressDownloads_.Load(signature)) entry->stop();
}

void handle::cancelFetchDataCallback(const cfapi::CfCallbackInfo* info,
                                     const cfapi::CfCallbackParametersCancel* params) {
  if (info == nullptr || params == nullptr) {
    logx::Error("CancelFetchData callback without its request",
                logx::String("user", parts_.info.authId));
    return;
  }
  const path::LocalPath localPath =
      parts_.path->NewLocalPath(info->VolumeDosName + info->NormalizedPath);
  logx::Info("Canceling download", logx::String("os_path", localPath.String()));
  cancelDownload(signatureOf(localPath, params->FileOffset, params->Length));
}

void handle::CancelDownload(const path::LocalPath& localPath) {
  const std::string& prefix = localPath.String();
  std::vector<contextx::StopFunc> stops;
  inProgressDownloads_.Range([&](const DownloadSignature& signature, const downloadEntry& e) {
    if (signature.starts_with(prefix)) stops.push_back(e.stop);
    return true;
  });
  for (const contextx::StopFunc& stop : stops) stop();
}

std::size_t handle::DownloadsInProgress() const {
  std::size_t n = 0;
  inProgressDownloads_.Range([&](const DownloadSignature&, const downloadEntry&) {
    ++n;
    return true;
  });
  return n;
}

void handle::notifyDownloadError(const path::LocalPath& localPath, std::int64_t offset,
                                 std::int64_t length, const osFetchDataParameters& params) {
  cfapi::CfOperationInfo op = params.op;
  cfapi::CfOperationParametersTransferData t;
  t.Offset = offset;
  t.Length = length;
  t.CompletionStatus = cfapi::StatusUnsuccessful;
  if (auto err = transfer().ExecuteTransferData(op, t)) {
    logx::Error("Error notifying transfer error for file", logx::String("user", parts_.info.authId),
                logx::String("os_path", localPath.String()), logx::Err(err));
  }
}

void handle::notifyDownloadCancel(const path::LocalPath& localPath, std::int64_t offset,
                                  std::int64_t length, const osFetchDataParameters& params) {
  cfapi::CfOperationInfo op = params.op;
  cfapi::CfOperationParametersTransferData t;
  t.Offset = offset;
  t.Length = length;
  t.CompletionStatus = cfapi::StatusCancelled;
  if (auto err = transfer().ExecuteTransferData(op, t)) {
    logx::Error("Error notifying transfer cancelled for file",
                logx::String("user", parts_.info.authId),
                logx::String("os_path", localPath.String()), logx::Err(err));
  }
}

}  // namespace user
