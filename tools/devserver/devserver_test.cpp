/*
 * Exercises the development server over real HTTPS. Each test starts a devserver::Server on a
 * fresh data folder, with one token for the file interface and another for the control interface.
 * It talks to the server through an httpx client that trusts the server's certificate file. The
 * fixture helpers attach a bearer token, an optional content type and multipart bodies with
 * boundary XYZ, and return only status and body. The cases check what the API answers and what is
 * left on disk. Several of them restart the server on the same folder to see what it reads back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/httpx/httpx.h"
#include "tools/devserver/server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name and process id keep folders apart across tests and concurrent runs. remove_all
    // clears what an interrupted run left.
    root_ = fs::temp_directory_path() /
            ("devserver_test_" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             std::to_string(::getpid()));
    fs::remove_all(root_);
    // The data lives one level below root_, so a test can check that nothing was written beside
    // it.
    dir_ = root_ / "data";
    Start();
    // Every request runs under ctx_. stop_ cancels it in TearDown before the server stops and the
    // folder is deleted.
    std::tie(ctx_, stop_) = contextx::New();
  }
  void TearDown() override {
    stop_();
    server_->Stop();
    fs::remove_all(root_);
  }
  // Also used to restart on the same data folder. The client is replaced so that it trusts the
  // certificate file of the server now running.
  void Start() {
    auto s = devserver::Server::Start(
        {.dataDir = dir_, .token = "file-token", .controlToken = "control-token"});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_ = httpx::NewClient({.caFile = server_->CertFile().string()});
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // By default requests use the file token. An empty token sends no Authorization header at all.
  Answer Send(const std::string& method, const std::string& target, std::string body = "",
              std::string contentType = "", const std::string& token = "file-token") {
    httpx::Request req{method, "https://" + server_->Host() + target, {}, nullptr};
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
    // GET and DELETE go out without a body, whatever body is passed.
    if (method != "GET" && method != "DELETE") req.body = httpx::BytesBody(std::move(body));
    auto resp = client_->Do(ctx_, std::move(req));
    EXPECT_TRUE(resp) << resp.error().Message();
    // On a transport failure the answer is status 0 and an empty body, so the caller's comparison
    // fails instead of reading a missing response.
    if (!resp) return {};
    auto text = resp->ReadAll();
    EXPECT_TRUE(text);
    return {resp->status, text.value_or("")};
  }
  // A null file gives a single json part. Otherwise a file part named "file" follows, and the
  // closing "--XYZ--" ends the body either way.
  static std::string Multipart(const std::string& jsonPart, const std::string* file) {
    std::string b = "--XYZ\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + jsonPart;
    if (file) {
      b += "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           *file;
    }
    return b + "\r\n--XYZ--\r\n";
  }
  // The declared size is the content's length: "one" gives {"type":"file","size":3}.
  Answer Upload(const std::string& method, const std::string& path, const std::string& content) {
    return Send(
        method, "/oskel/v1/files" + path,
        Multipart(R"({"type":"file","size":)" + std::to_string(content.size()) + "}", &content),
        "multipart/form-data; boundary=XYZ");
  }
  Answer Mkdir(const std::string& path) {
    return Send("POST", "/oskel/v1/files" + path, Multipart(R"({"type": "folder"})", nullptr),
                "multipart/form-data; boundary=XYZ");
  }
  // With allow_exceptions false, a body that is not JSON parses to a discarded value instead of
  // throwing.
  json Meta(const std::string& path) {
    auto a = Send("GET", "/oskel/v1/files" + path);
    EXPECT_EQ(a.status, 200) << path;
    return json::parse(a.body, nullptr, false);
  }

  fs::path root_;
  fs::path dir_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<httpx::Client> client_;
  contextx::Sync ctx_;
  contextx::StopFunc stop_;
};

// Each interface accepts only its own token. The control token is refused on the file interface,
// and the file token is refused on the control interface.
TEST_F(DevserverTest, RequiresTheRightTokenForEachInterface) {
  struct Case {
    const char* name;
    std::string target;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"FilesWithoutToken", "/oskel/v1/files/home", "", 401},
      {"FilesWithWrongToken", "/oskel/v1/files/home", "nope", 401},
      {"FilesWithControlToken", "/oskel/v1/files/home", "control-token", 401},
      {"FilesWithToken", "/oskel/v1/files/home", "file-token", 200},
      {"ControlWithFileToken", "/control/v1/stats", "file-token", 401},
      {"ControlWithControlToken", "/control/v1/stats", "control-token", 200},
  };
  // SCOPED_TRACE labels any failure in the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send("GET", c.target, "", "", c.token).status, c.status);
  }
}

TEST_F(DevserverTest, PathsNeverLeaveTheTree) {
  struct Case {
    const char* name;
    std::string target;
    int status;
  };
  // Encoded dots and slashes are decoded before the path is cleaned, so they climb no higher
  // than "/", where nothing may be created.
  const Case cases[] = {
      {"DotSegments", "/oskel/v1/files/home/%2e%2e/%2e%2e/%2e%2e/escape.txt", 403},
      {"EncodedSlashes", "/oskel/v1/files/home/..%2f..%2f..%2fescape.txt", 403},
      {"NulByte", "/oskel/v1/files/home/a%00b", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = "x";
    EXPECT_EQ(Send("POST", c.target, Multipart(R"({"type":"file"})", &content),
                   "multipart/form-data; boundary=XYZ")
                  .status,
              c.status);
  }
  // Both the folder above the data and the data folder itself are checked for the file.
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  // The root still lists exactly three children, so none of the requests created anything there.
  EXPECT_EQ(Meta("/")["children"].size(), 3U);
}

TEST_F(DevserverTest, MalformedBodiesGet400AndTheServerGoesOn) {
  // 70 * 1024 = 71680 bytes, used where a case expects a body to be refused for its size.
  const std::string big(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::string contentType;
    int status;
  };
  const Case cases[] = {
      {"NotMultipart", "POST", "{}", "application/json", 400},
      {"NoBoundary", "POST", "--a\r\n", "multipart/form-data", 400},
      {"TruncatedMultipart", "POST", "--XYZ\r\nContent-Disposition: form-data; name=\"json\"\r\n",
       "multipart/form-data; boundary=XYZ", 400},
      {"UnknownPart", "POST",
       "--XYZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--XYZ--\r\n",
       "multipart/form-data; boundary=XYZ", 400},
      {"JsonPartNotJson", "POST", Multipart("{nope", nullptr), "multipart/form-data; boundary=XYZ",
       400},
      {"JsonPartTooLarge", "POST", Multipart("\"" + big + "\"", nullptr),
       "multipart/form-data; boundary=XYZ", 413},
      {"MoveNotJson", "PATCH", "path=/trash", "", 400},
      {"MoveWrongTypes", "PATCH", R"({"path":1,"name":true})", "", 400},
      {"MoveTooLarge", "PATCH", big, "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.method, "/oskel/v1/files/home/x", c.body, c.contentType).status, c.status);
    // After each rejected request a plain GET must still get 200, which shows the server goes on
    // serving.
    EXPECT_EQ(Send("GET", "/oskel/v1/files/home").status, 200);
  }
}

TEST_F(DevserverTest, ChangesMoveSyncStampsUpToTheRoot) {
  ASSERT_EQ(Mkdir("/home/a").status, 200);
  ASSERT_EQ(Mkdir("/home/a/b").status, 200);
  // The text drops trailing zeros of the fraction ("05.54Z" is 05.540), so it is widened to nine
  // digits before the stamps are compared as text.
  auto stamp = [&](const std::string& p) {
    auto text = Meta(p)["syncLastModified"].get<std::string>();
    // The search starts at 'T' so that the dashes of the date are not taken for a zone offset.
    auto zone = text.find_first_of("Z+-", text.find('T'));
    auto dot = text.find('.');
    // Without a fraction ("...05:05:05Z") a dot is inserted before the zone. dot takes the old
    // zone index, and zone moves one place right.
    if (dot == std::string::npos || dot > zone) {
      text.insert(zone, ".");
      dot = zone++;
    }
    // Pads the fraction to nine digits: ".54" has 2 digits, so 7 zeros are inserted, giving
    // ".540000000".
    text.insert(zone, std::string(9 - (zone - dot - 1), '0'));
    return text;
  };
  auto before = std::vector{stamp("/"), stamp("/home"), stamp("/home/a"), stamp("/home/a/b")};
  auto trash = stamp("/trash");
  ASSERT_EQ(Upload("POST", "/home/a/b/f.txt", "content").status, 200);
  auto after = std::vector{stamp("/"), stamp("/home"), stamp("/home/a"), stamp("/home/a/b")};
  // Every ancestor up to the root must get a strictly later stamp. The stamps compare correctly as
  // text because each is padded to the same width.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_GT(after[i], before[i]) << i;
  // The trash is not an ancestor of the new file, so its stamp must not change.
  EXPECT_EQ(stamp("/trash"), trash);
}

TEST_F(DevserverTest, ModificationTimesOfAnyFourDigitYearAreKeptExactly) {
  struct Case {
    const char* name;
    std::string sent;
    int status;
    std::string shown;
  };
  // The +02:00 case is stored in UTC two hours earlier (05:05 becomes 03:05). In the last case,
  // 23:00 at -02:00 is 01:00 of year 10000, so it is refused.
  const Case cases[] = {
      {"YearOne", "0001-01-01T00:00:00Z", 200, "0001-01-01T00:00:00Z"},
      {"BeforeNanosecondCounts", "1500-05-05T05:05:05.5+02:00", 200, "1500-05-05T03:05:05.5Z"},
      {"AfterNanosecondCounts", "2500-01-01T00:00:00Z", 200, "2500-01-01T00:00:00Z"},
      {"LastMillisecond", "9999-12-31T23:59:59.999Z", 200, "9999-12-31T23:59:59.999Z"},
      {"BeyondYear9999", "9999-12-31T23:00:00-02:00", 400, ""},
  };
  std::string content = "t";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case PUTs the same path, so each accepted time replaces the one before.
    auto a = Send("PUT", "/oskel/v1/files/home/t.txt",
                  Multipart(R"({"size":1,"modifiedAt":")" + c.sent + R"("})", &content),
                  "multipart/form-data; boundary=XYZ");
    // On a mismatch the message includes the response body, which carries the server's answer.
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(Meta("/home/t.txt")["modifiedAt"], c.shown);
    }
  }
  // The times survive a restart of the server, which reads them back from its index.
  server_->Stop();
  Start();
  // The rejected last case left the previous value in place, so the 9999 millisecond time is the
  // one read back.
  EXPECT_EQ(Meta("/home/t.txt")["modifiedAt"], "9999-12-31T23:59:59.999Z");
}

TEST_F(DevserverTest, CreateRefusesAnExistingFileAndReplaceChangesIt) {
  auto first = Upload("POST", "/home/f.txt", "one");
  ASSERT_EQ(first.status, 200);
  // A second create on an existing path fails, and the stored content stays the first upload's.
  EXPECT_EQ(Upload("POST", "/home/f.txt", "two").status, 500);
  EXPECT_EQ(Meta("/home/f.txt")["etag"], "f97c5d29941bfb1b2fdab0874906ab82");  // MD5 of "one"
  ASSERT_EQ(Upload("PUT", "/home/f.txt", "two").status, 200);
  auto meta = Meta("/home/f.txt");
  EXPECT_EQ(meta["etag"], "b8a9f715dbb64fd5c56e7783c6820a61");  // MD5 of "two"
  EXPECT_EQ(meta["size"], 3);
  // A size that does not match the content is refused.
  std::string content = "abc";
  // The declared size of 4 does not match the 3 bytes sent.
  EXPECT_EQ(Send("PUT", "/oskel/v1/files/home/f.txt", Multipart(R"({"size":4})", &content),
                 "multipart/form-data; boundary=XYZ")
                .status,
            400);
}

TEST_F(DevserverTest, RangesAnswer206AndWholeFiles200) {
  ASSERT_EQ(Upload("POST", "/home/r.bin", "0123456789").status, 200);
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string body;
  };
  // Ranges are inclusive, so bytes=2-4 gives three bytes. For ten bytes the last index is 9, so a
  // start of 10 or an end of 10 is out of range.
  const Case cases[] = {
      {"NoRange", "", 200, "0123456789"},    {"Bounded", "bytes=2-4", 206, "234"},
      {"OpenEnded", "bytes=7-", 206, "789"}, {"StartPastEnd", "bytes=10-", 416, ""},
      {"EndPastEnd", "bytes=5-10", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // download=true asks for the content; without it the same path answers with metadata, as Meta
    // does.
    httpx::Request req{"GET",
                       "https://" + server_->Host() + "/oskel/v1/files/home/r.bin?download=true",
                       {{"Authorization", "Bearer file-token"}},
                       nullptr};
    if (!c.range.empty()) req.headers.emplace_back("Range", c.range);
    auto resp = client_->Do(ctx_, req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status);
    auto body = resp->ReadAll();
    ASSERT_TRUE(body);
    // The body of a 416 answer is not checked.
    if (c.status != 416) {
      EXPECT_EQ(*body, c.body);
    }
  }
}

TEST_F(DevserverTest, TrashKeepsOldPathAndOnlyTrashItemsAreDeleted) {
  ASSERT_EQ(Mkdir("/home/d").status, 200);
  ASSERT_EQ(Upload("POST", "/home/d/x.txt", "x").status, 200);
  // Deleting outside the trash is refused, so the folder must be moved there first.
  EXPECT_EQ(Send("DELETE", "/oskel/v1/files/home/d").status, 403);
  // The move to /trash with an empty name keeps the item's own name, as /trash/d shows.
  ASSERT_EQ(Send("PATCH", "/oskel/v1/files/home/d", R"({"path":"/trash","name":""})").status, 200);
  auto trashed = Meta("/trash/d");
  EXPECT_EQ(trashed["oldPath"], "/home/d");
  EXPECT_TRUE(trashed.contains("deletedAt"));
  EXPECT_EQ(trashed["children"].size(), 1U);
  EXPECT_EQ(Send("DELETE", "/oskel/v1/files/trash/d").status, 200);
  EXPECT_EQ(Send("GET", "/oskel/v1/files/trash/d/x.txt").status, 404);
  // A second delete finds nothing and answers 404.
  EXPECT_EQ(Send("DELETE", "/oskel/v1/files/trash/d").status, 404);
  // Nothing of the deleted content is left on disk.
  EXPECT_TRUE(fs::is_empty(dir_ / "blobs"));
}

TEST_F(DevserverTest, ContentAndMetadataSurviveARestart) {
  ASSERT_EQ(Mkdir("/home/keep").status, 200);
  ASSERT_EQ(Upload("POST", "/home/keep/k.txt", "kept content").status, 200);
  // Shares are created through the control interface, so this request carries the control token.
  ASSERT_EQ(Send("POST", "/control/v1/shares",
                 R"({"id":"s1","name":"shared.pdf","readOnly":true,"content":"pdf"})",
                 "application/json", "control-token")
                .status,
            200);
  auto before = Meta("/home/keep");
  server_->Stop();
  Start();
  // The whole metadata object must compare equal after the restart.
  EXPECT_EQ(Meta("/home/keep"), before);
  auto share = Meta("/shares/s1");
  EXPECT_EQ(share["name"], "shared.pdf");
  EXPECT_EQ(share["readOnly"], true);
  auto a = Send("GET", "/oskel/v1/files/home/keep/k.txt?download=true");
  EXPECT_EQ(a.body, "kept content");
  // A read-only share refuses changes.
  EXPECT_EQ(Upload("PUT", "/shares/s1", "new").status, 403);
  EXPECT_EQ(Send("PATCH", "/oskel/v1/files/shares/s1", R"({"path":"/trash","name":""})").status,
            403);
}

TEST_F(DevserverTest, InjectedFaultsAreUsedUpByTheRequestsTheyHit) {
  auto control = [&](const std::string& body) {
    ASSERT_EQ(Send("POST", "/control/v1/faults", body, "application/json", "control-token").status,
              200);
  };
  // A fail fault is bound to a path and lasts for its count. The unauthorized fault hits the next
  // request whatever its path.
  control(R"({"kind":"fail","path":"/home","status":503,"count":2})");
  control(R"({"kind":"unauthorized"})");
  // The trash request uses up the unauthorized fault; the fail fault on /home is still untouched.
  EXPECT_EQ(Send("GET", "/oskel/v1/files/trash").status, 401);
  EXPECT_EQ(Send("GET", "/oskel/v1/files/trash").status, 200);
  EXPECT_EQ(Send("GET", "/oskel/v1/files/home").status, 503);
  EXPECT_EQ(Send("GET", "/oskel/v1/files/home").status, 503);
  EXPECT_EQ(Send("GET", "/oskel/v1/files/home").status, 200);

  ASSERT_EQ(Upload("POST", "/home/cut.bin", std::string(100000, 'c')).status, 200);
  // The cut fault lets the response start with 200 and then ends the body after 1000 of the 100000
  // bytes.
  control(R"({"kind":"cut","path":"/home/cut.bin","after":1000})");
  httpx::Request req{"GET",
                     "https://" + server_->Host() + "/oskel/v1/files/home/cut.bin?download=true",
                     {{"Authorization", "Bearer file-token"}},
                     nullptr};
  auto resp = client_->Do(ctx_, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_FALSE(resp->ReadAll()) << "a cut body must not read as complete";
}

TEST_F(DevserverTest, DownloadAreaServesPublishedFilesWithoutAToken) {
  // Published through the server object; the download area is read with no token at all.
  server_->downloads().Publish("updates.json", R"({"v2.16.0":{}})");
  EXPECT_EQ(Send("GET", "/oskel-desktop/updates.json", "", "", "").body, R"({"v2.16.0":{}})");
  EXPECT_EQ(Send("GET", "/oskel-desktop/missing.exe", "", "", "").status, 404);
  // Encoded dot segments are not resolved, even where they would lead back to the same file.
  EXPECT_EQ(Send("GET", "/oskel-desktop/%2E%2E/oskel-desktop/updates.json", "", "", "").status,
            404);

  // The control interface publishes for a devserver running as a program.
  EXPECT_EQ(Send("PUT", "/control/v1/downloads/rel/setup.exe", "MZ", "", "file-token").status, 401);
  EXPECT_EQ(Send("PUT", "/control/v1/downloads/rel/setup.exe", "MZ", "", "control-token").status,
            200);
  EXPECT_EQ(Send("GET", "/oskel-desktop/rel/setup.exe", "", "", "").body, "MZ");

  // FailNext affects a single request, so the retry that follows gets the file.
  server_->faults().FailNext("/oskel-desktop/rel/setup.exe", 503);
  EXPECT_EQ(Send("GET", "/oskel-desktop/rel/setup.exe", "", "", "").status, 503);
  EXPECT_EQ(Send("GET", "/oskel-desktop/rel/setup.exe", "", "", "").status, 200);
  auto entries = server_->journal().Entries();
  ASSERT_FALSE(entries.empty());
  // The journal's last entry is the request just made.
  EXPECT_EQ(entries.back().path, "/oskel-desktop/rel/setup.exe");
}

// A server stopped at once after its start must stop: a stop that came before the listener
// thread was running used to be lost, and the listener then waited for connections for ever.
TEST(DevserverStopTest, StopRightAfterStartEnds) {
  // A per-process folder, shared by all fifty starts.
  const fs::path dir =
      fs::temp_directory_path() / ("devserver_stop_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Shared with the thread, which outlives the test when a stop hangs.
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  std::thread starter([dir, done] {
    // Fifty rounds make it likely that at least one stop arrives before the listener thread is
    // running.
    for (int i = 0; i < 50; ++i) {
      auto s = devserver::Server::Start({.dataDir = dir});
      if (!s) {
        ADD_FAILURE() << s.error().Message();
        break;
      }
      (*s)->Stop();
    }
    done->set_value();
  });
  // Fifty starts and stops take about a second; a lost stop never ends.
  if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Detaching lets the test fail instead of blocking on a hung thread. The thread keeps its own
    // share of the promise, so a late set_value is still valid.
    starter.detach();
    FAIL() << "a server stopped right after its start never ended";
  }
  starter.join();
  fs::remove_all(dir);
}

}  // namespace
