// A client of the placeholder layer in a process of its own, for tests that kill it.
//
// Usage: cfapi_test_client ROOT. Before connecting it writes the ordinary file "plain.txt"
// ("local data") and "part.bin" (256 KiB of 'p') into ROOT; then it registers and connects ROOT
// with a provider that never delivers, creates the placeholders "waiting.bin" and "later.bin"
// (128 KiB each, no data), makes "part.bin" a placeholder whose second half has no data, and
// prints "ready <guardian pid>" (or "unavailable <reason>" when the on-demand hook cannot work
// here). Every fetch it is asked for is printed as "fetch <path>". It disconnects and exits when
// its standard input ends.
//
// With a second argument "deliver-one-block" its provider transfers one block of 'd' (4 KiB) at
// the start of every fetch, prints "delivered <path>" and never completes the fetch: a client
// that is killed then leaves a transfer cut off in the middle.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "x/windowsx/cfapi/cfapi.h"
#include "x/windowsx/cfapi/layer_linux.h"

namespace {

constexpr std::int64_t kChunk = 128 * 1024;

int Fail(const std::string& what, const errorx::Error& err) {
  std::printf("error %s: %s\n", what.c_str(), err.Message().c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cfapi;
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "deliver-one-block")) {
    std::fprintf(stderr, "usage: %s ROOT [deliver-one-block]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  static bool deliverOneBlock = argc == 3;
  std::ofstream(root + "/plain.txt") << "local data";
  std::ofstream(root + "/part.bin") << std::string(2 * kChunk, 'p');

  CfSyncRegistration reg;
  reg.ProviderName = "Vantoro";
  reg.ProviderVersion = "v1.0.0";
  if (auto err = CfRegisterSyncRoot(root, CfRegisterFlagUpdate, reg, CfSyncPolicies{})) {
    return Fail("register", err);
  }
  CfCallbackRegistration callbacks;
  callbacks.FetchData = [](const CfCallbackInfo* info, const CfCallbackParametersFetchData* p) {
    std::printf("fetch %s\n", info->NormalizedPath.c_str());
    std::fflush(stdout);
    if (!deliverOneBlock || p == nullptr) return;
    static const std::string block(4096, 'd');
    CfOperationInfo op;
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    op.CorrelationVector = info->CorrelationVector.get();
    op.RequestKey = info->RequestKey;
    CfOperationParametersTransferData t;
    t.Buffer = block.data();
    t.Offset = p->RequiredFileOffset;
    t.Length = static_cast<std::int64_t>(block.size());
    if (auto err = CfExecuteTransferData(op, t)) {
      Fail("transfer", err);
      return;
    }
    std::printf("delivered %s\n", info->NormalizedPath.c_str());
    std::fflush(stdout);
  };
  auto key = CfConnectSyncRoot(root, callbacks, nullptr,
                               CfConnectFlagRequireProcessInfo | CfConnectFlagRequireFullFilePath);
  if (!key) return Fail("connect", key.error());
  if (auto status = CfOnDemandStatus(*key); !status.Available) {
    std::printf("unavailable %s\n", status.Reason.c_str());
    std::fflush(stdout);
    return CfDisconnectSyncRoot(*key) ? 1 : 0;
  }

  CfPlaceholderCreateInfos entries(2);
  entries[0].RelativeFileName = "waiting.bin";
  entries[1].RelativeFileName = "later.bin";
  for (auto& e : entries) {
    e.FsMetadata.FileSize = kChunk;
    e.FsMetadata.BasicInfo.FileAttributes = FileAttributeNormal;
    e.Flags = CfPlaceholderCreateFlagMarkInSync;
  }
  if (auto res = CfCreatePlaceholders(root, entries, CfCreateFlagNone); res.Err) {
    return Fail("create", res.Err);
  }
  {
    auto h = CfOpenFileWithOplock(root + "/part.bin",
                                  CfOpenFileFlagExclusive | CfOpenFileFlagWriteAccess);
    if (!h) return Fail("open part.bin", h.error());
    if (auto err = CfConvertToPlaceholder(h->Get(), "/part.bin", CfConvertFlagMarkInSync)) {
      return Fail("convert part.bin", err);
    }
    if (auto r = CfDehydratePlaceholder(h->Get(), kChunk, kChunk, 0, false); !r) {
      return Fail("dehydrate part.bin", r.error());
    }
  }

  std::printf("ready %d\n", static_cast<int>(linux_layer::GuardianPidFor(*key)));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return CfDisconnectSyncRoot(*key) ? 1 : 0;
}
