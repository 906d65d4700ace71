// transferbench: sends one large body up and reads it down again through the program's HTTP
// client (libcurl on Linux, WinHTTP on Windows) against a development server beside it, and
// prints the throughput of each direction. Run it under scripts/with-devserver, so both
// platforms' builds meet the same native server:
//
//   D=build/release/tools/devserver/devserver
//   scripts/with-devserver $D build/release/tools/transferbench/transferbench 256
//   scripts/with-devserver $D wine build/mingw/tools/transferbench/transferbench.exe 256
//
// The argument is the size in MiB (default 256); each direction runs three times and the
// median is printed last. The body is made on the fly and checked on the way down.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/httpx/httpx.h"
#include "tools/testkit/remote.h"

namespace {

using Clock = std::chrono::steady_clock;

std::byte PatternAt(std::uint64_t pos) {
  return static_cast<std::byte>((pos * 131 + (pos >> 12)) & 0xFF);
}

// A body of the given size whose bytes follow PatternAt, made as it is read.
class PatternBody : public httpx::Body {
 public:
  explicit PatternBody(std::uint64_t size) : size_(size) {}
  errorx::Result<std::size_t> Read(std::span<std::byte> out) override {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - pos_));
    for (std::size_t i = 0; i < n; ++i) out[i] = PatternAt(pos_ + i);
    pos_ += n;
    return n;
  }
  errorx::Result<void> Rewind() override {
    pos_ = 0;
    return {};
  }
  std::optional<std::uint64_t> Length() const override { return size_; }

 private:
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

double MiBPerSecond(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(took).count();
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "transferbench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t size = mib << 20;
  if (!testkit::RemoteDevServer::Available()) Fail("no development server beside this program");
  auto server = testkit::RemoteDevServer::Start();
  if (!server) Fail(server.error().Message());
  auto client = (*server)->NewClient();
  auto [ctx, stop] = contextx::New();
  const std::string base = "https://" + (*server)->Host();

  std::vector<double> up, down;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    auto put =
        client->Do(ctx, httpx::Request{"PUT",
                                       base + "/control/v1/downloads/bench.bin",
                                       {{"Authorization", "Bearer " + (*server)->ControlToken()}},
                                       std::make_shared<PatternBody>(size)});
    if (!put) Fail("upload: " + put.error().Message());
    if (auto r = put->ReadAll(); !r || put->status != 200) Fail("upload refused");
    const auto t1 = Clock::now();

    auto get =
        client->Do(ctx, httpx::Request{"GET", base + "/oskel-desktop/bench.bin", {}, nullptr});
    if (!get || get->status != 200) Fail("download failed");
    std::vector<std::byte> buf(128 * 1024);
    std::uint64_t total = 0;
    bool same = true;
    for (;;) {
      auto n = get->body->Read(buf);
      if (!n) Fail("download: " + n.error().Message());
      if (*n == 0) break;
      for (std::size_t i = 0; i < *n; i += 4093) same = same && buf[i] == PatternAt(total + i);
      total += *n;
    }
    const auto t2 = Clock::now();
    if (total != size || !same) Fail("download: the bytes differ from what was sent");
    up.push_back(MiBPerSecond(size, t1 - t0));
    down.push_back(MiBPerSecond(size, t2 - t1));
    std::printf("run %d: upload %.1f MiB/s (%.2f s), download %.1f MiB/s (%.2f s)\n", run + 1,
                up.back(), std::chrono::duration<double>(t1 - t0).count(), down.back(),
                std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(up.begin(), up.end());
  std::sort(down.begin(), down.end());
  std::printf("median of 3, %llu MiB: upload %.1f MiB/s, download %.1f MiB/s\n",
              static_cast<unsigned long long>(mib), up[1], down[1]);
  stop();
  return 0;
}
