// Kills a process that writes to the database in a loop and checks what the next open finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/internal/db/itemdb/itemdb.h"
#include "app/internal/db/itemdb/test_util.h"
#include "tools/testkit/child.h"

namespace itemdb {
namespace {

constexpr const char* kChildDBEnv = "ITEMDB_CRASH_CHILD_BASE";
constexpr int kFolders = 20;

model::FileSystemItem item(bool dir, std::uint64_t size) {
  model::FileSystemItem it;
  it.Dir = dir;
  it.Size = size;
  it.ModifiedAt = model::Timestamp::FromUnix(1'700'000'000 + static_cast<std::int64_t>(size), 0);
  return it;
}

std::string folderPath(int f) {
  return "/f" + std::to_string(f);
}
std::string filePath(int i) {
  return folderPath(i % kFolders) + "/n" + std::to_string(i);
}

// Runs only inside the child process started below: writes until it is killed, reporting each
// finished operation with one byte on the pipe.
TEST(CrashWriterChild, WritesUntilKilled) {
  const auto base = testkit::GetEnv(kChildDBEnv);
  if (!base || !testkit::IsChildTest()) GTEST_SKIP() << "runs as the crash test's child";
  auto db = NewUserDB("A", *base);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  idb::DB& d = **db;
  for (int i = 0;; ++i) {
    if (i < kFolders) {
      ASSERT_TRUE(d.CreateFileSystemItem(folderPath(i), item(true, 0)).has_value());
    } else {
      ASSERT_TRUE(d.CreateFileSystemItem(filePath(i), item(false, static_cast<std::uint64_t>(i)))
                      .has_value());
      if (i % 7 == 0) (void)d.UpdateFileSystemItem(filePath(i), {.Size = 1u});
      if (i % 11 == 0) (void)d.DeleteFileSystemItem(filePath(i - kFolders));
      if (i % 13 == 0) {
        (void)d.MoveItem(filePath(i - 2 * kFolders),
                         folderPath((i + 1) % kFolders) + "/m" + std::to_string(i),
                         idb::MoveItemFlags::MoveItemUpdatePath);
      }
    }
    ASSERT_FALSE(testkit::Report("x"));
  }
}

TEST(CrashTest, DatabaseOpensAndDecodesAfterTheWriterIsKilled) {
  testing::TempDir dir;
  auto writer =
      testkit::ChildTest::Start("CrashWriterChild.WritesUntilKilled", {{kChildDBEnv, dir.base()}});
  ASSERT_TRUE(writer) << writer.error().Message();

  // Let it get well into its stream of writes, then kill it mid-stride.
  constexpr int kOps = 3000;
  int seen = 0;
  char buf[256];
  while (seen < kOps) {
    const auto n = (*writer)->Read(buf);
    if (!n || *n == 0) break;
    seen += static_cast<int>(*n);
  }
  (*writer)->Kill();
  const auto exit = (*writer)->Wait();
  ASSERT_GE(seen, kOps) << "the writer stopped early";
  ASSERT_TRUE(exit.killed);

  clockx::ManualClock clock;
  auto db = NewUserDB("A", dir.base(), clock);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  int files = 0;
  int folders = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    auto it = (*db)->GetFileSystemItem(path);
    if (!it) {
      // An entry whose record was lost is repaired and reported as missing.
      EXPECT_TRUE(errorx::Is(it.error(), idb::ErrFsItemNotFound)) << it.error().Message();
      return;
    }
    (it->Dir ? folders : files)++;
    for (const auto& [name, child] : it->Children) walk((path == "/" ? "" : path) + "/" + name);
  };
  walk("/");
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_EQ(folders, kFolders + 1);
  EXPECT_GT(files, 0);

  // Every record in the file decodes, including those no entry refers to any more.
  const auto items = testing::RawItems(dir.dbPath());
  EXPECT_GE(items.size(), static_cast<std::size_t>(files + folders));
}

// ---- every operation that returned before the kill is in the file after it ----

constexpr const char* kDurableDBEnv = "ITEMDB_DURABLE_CHILD_BASE";
constexpr int kWriters = 4;

// What one operation does to the paths it touches: the size the path then holds, or nullopt
// when it no longer exists.
struct Effect {
  std::string path;
  std::optional<std::uint64_t> size;
};

std::string writerFolder(int w) {
  return "/t" + std::to_string(w);
}
std::string plainFile(int w, int i) {
  return writerFolder(w) + "/n" + std::to_string(i);
}

// Operation i of writer w, the same in the writer and in the check. Each writer works in its
// own folder; creations, batches, updates, deletes and moves alternate.
struct Op {
  enum Kind { kCreate, kBatch, kUpdate, kDelete, kMove } kind;
  std::vector<Effect> effects;
  std::string from;  // kMove: the source, also listed in effects as gone
};

Op opFor(int w, int i) {
  const auto u = static_cast<std::uint64_t>(i);
  if (i % 10 == 9) {
    Op op{Op::kBatch, {}, {}};
    for (int j = 0; j < 5; ++j) {
      op.effects.push_back({writerFolder(w) + "/b" + std::to_string(i) + "_" + std::to_string(j),
                            static_cast<std::uint64_t>(j)});
    }
    return op;
  }
  if (i >= 10 && i % 10 == 3) return {Op::kUpdate, {{plainFile(w, i - 3), u}}, {}};
  if (i >= 10 && i % 10 == 5) return {Op::kDelete, {{plainFile(w, i - 5), std::nullopt}}, {}};
  if (i >= 10 && i % 10 == 7) {
    const std::string to = writerFolder(w) + "/sub/m" + std::to_string(i);
    // The source was created by operation i - 6 with size i - 6.
    return {Op::kMove, {{plainFile(w, i - 6), std::nullopt}, {to, u - 6}}, plainFile(w, i - 6)};
  }
  return {Op::kCreate, {{plainFile(w, i), u}}, {}};
}

model::FileSystemItem fileOfSize(std::uint64_t size) {
  model::FileSystemItem it;
  it.Size = size;
  it.ModifiedAt = model::Timestamp::FromUnix(1'700'000'000, 0);
  return it;
}

template <class T>
errorx::Error errorOf(const errorx::Result<T>& r) {
  return r ? errorx::Error{} : r.error();
}

errorx::Error runOp(idb::DB& db, const Op& op) {
  switch (op.kind) {
    case Op::kCreate:
      return errorOf(db.CreateFileSystemItem(op.effects[0].path, fileOfSize(*op.effects[0].size)));
    case Op::kBatch: {
      std::vector<idb::FileSystemItemCreation> items;
      for (const auto& e : op.effects) items.push_back({e.path, fileOfSize(*e.size)});
      for (const auto& err : db.CreateFileSystemItems(items)) {
        if (err) return err;
      }
      return {};
    }
    case Op::kUpdate:
      return errorOf(db.UpdateFileSystemItem(op.effects[0].path, {.Size = op.effects[0].size}));
    case Op::kDelete:
      return errorOf(db.DeleteFileSystemItem(op.effects[0].path));
    case Op::kMove:
      return errorOf(
          db.MoveItem(op.from, op.effects[1].path, idb::MoveItemFlags::MoveItemUpdatePath));
  }
  return errorx::New("unknown operation");
}

// Runs only inside the child process started below: kWriters threads run their operations
// until the process is killed, each reporting every operation that returned with four bytes
// (writer, index) on the pipe.
TEST(CrashDurableChild, WritesUntilKilled) {
  const auto base = testkit::GetEnv(kDurableDBEnv);
  if (!base || !testkit::IsChildTest()) GTEST_SKIP() << "runs as the crash test's child";
  auto db = NewUserDB("A", *base);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  idb::DB& d = **db;
  model::FileSystemItem dir;
  dir.Dir = true;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(d.CreateFileSystemItem(writerFolder(w), dir).has_value());
    ASSERT_TRUE(d.CreateFileSystemItem(writerFolder(w) + "/sub", dir).has_value());
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0;; ++i) {
        const Op op = opFor(w, i);
        if (auto err = runOp(d, op)) {
          std::fprintf(stderr, "operation %d of writer %d failed: %s\n", i, w,
                       err.Message().c_str());
          std::abort();
        }
        const std::uint32_t record =
            (static_cast<std::uint32_t>(w) << 24) | static_cast<std::uint32_t>(i);
        char bytes[sizeof record];
        std::memcpy(bytes, &record, sizeof record);
        if (testkit::Report(std::string_view(bytes, sizeof bytes))) std::abort();
      }
    });
  }
  for (auto& t : writers) t.join();
}

TEST(CrashTest, EveryOperationThatReturnedIsInTheFileAfterAKill) {
  testing::TempDir dir;
  auto child = testkit::ChildTest::Start("CrashDurableChild.WritesUntilKilled",
                                         {{kDurableDBEnv, dir.base()}});
  ASSERT_TRUE(child) << child.error().Message();

  // Reports in the pipe when the kill lands were written by operations that had returned, so
  // they are read to the end.
  constexpr std::size_t kOps = 3000;
  std::string reports;
  bool killed = false;
  char buf[4096];
  for (;;) {
    const auto n = (*child)->Read(buf);
    if (!n || *n == 0) break;
    reports.append(buf, *n);
    if (!killed && reports.size() / 4 >= kOps) {
      (*child)->Kill();
      killed = true;
    }
  }
  const auto exit = (*child)->Wait();
  ASSERT_TRUE(killed) << "the writer stopped early after " << reports.size() / 4 << " operations";
  ASSERT_TRUE(exit.killed);

  // Each writer reports its operations in order: the last index reported is what returned.
  std::vector<int> last(kWriters, -1);
  for (std::size_t i = 0; i + 4 <= reports.size(); i += 4) {
    std::uint32_t record;
    std::memcpy(&record, reports.data() + i, 4);
    const auto w = static_cast<int>(record >> 24);
    const auto index = static_cast<int>(record & 0xffffff);
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(index, last[static_cast<std::size_t>(w)] + 1) << "writer " << w;
    last[static_cast<std::size_t>(w)] = index;
  }

  clockx::ManualClock clock;
  auto db = NewUserDB("A", dir.base(), clock);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  std::size_t checked = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    std::map<std::string, std::optional<std::uint64_t>> expected;
    for (int i = 0; i <= last[static_cast<std::size_t>(w)]; ++i) {
      for (const auto& e : opFor(w, i).effects) expected[e.path] = e.size;
    }
    // The next operation may have returned without being reported; what it touches is open.
    for (const auto& e : opFor(w, last[static_cast<std::size_t>(w)] + 1).effects) {
      expected.erase(e.path);
    }
    for (const auto& [path, size] : expected) {
      auto it = (*db)->GetFileSystemItem(path);
      if (size) {
        ASSERT_TRUE(it.has_value()) << path << ": " << it.error().Message();
        EXPECT_EQ(it->Size, *size) << path;
      } else {
        ASSERT_FALSE(it.has_value()) << path << " was deleted or moved away";
        EXPECT_TRUE(errorx::Is(it.error(), idb::ErrFsItemNotFound)) << it.error().Message();
      }
      ++checked;
    }
  }
  ASSERT_TRUE((*db)->Close().has_value());
  EXPECT_GT(checked, kOps);
}

}  // namespace
}  // namespace itemdb
