// The HTTP routes of the development server: the file API and the control interface.
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/internal/api/timefmt.h"
#include "tools/devserver/server.h"

namespace devserver {
namespace {

// Every file API path starts with this prefix. The rest, once cleaned, is the item path used for
// faults, storage and the journal.
const std::string kPrefix = "/oskel/v1/files";
// Upper bound for JSON bodies and for the json part of a multipart upload: 65536 bytes.
constexpr std::size_t kMaxJson = 64 * 1024;
// Download chunk size: each content provider call reads at most 262144 bytes.
constexpr std::size_t kChunk = 256 * 1024;

// What the routing step decided about the request being handled on this thread.
struct Pending {
  int status = 0;
  std::string body;
  std::optional<std::uint64_t> cutAfter;
  std::string path;
};
// The pre-routing handler sets this and the route handler reads it for the same request. Both run
// on the thread serving the connection, so the value must be reset for every request.
thread_local Pending tPending;

bool HasBearer(const httplib::Request& req, const std::string& token) {
  // Exactly one Authorization header is required. A second header fails the check even when one of
  // them carries the right token.
  return req.get_header_value_count("Authorization") == 1 &&
         req.get_header_value("Authorization") == "Bearer " + token;
}

void Answer(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

JournalEntry EntryFor(const httplib::Request& req, const std::string& path) {
  JournalEntry e;
  e.method = req.method;
  e.target = req.target;
  e.path = path;
  e.range = req.get_header_value("Range");
  // Every User-Agent header is kept, in order, so tests can see duplicates.
  for (std::size_t i = 0; i < req.get_header_value_count("User-Agent"); ++i) {
    e.userAgents.push_back(req.get_header_value("User-Agent", i));
  }
  e.contentType = req.get_header_value("Content-Type");
  e.contentLength = req.get_header_value("Content-Length");
  e.transferEncoding = req.get_header_value("Transfer-Encoding");
  return e;
}

// Reads a small non-multipart body; nullopt when it is larger than limit or unreadable.
std::optional<std::string> ReadSmall(const httplib::Request& req,
                                     const httplib::ContentReader& reader, std::size_t limit) {
  // Returns nullopt without reading the body when it is multipart.
  if (req.is_multipart_form_data()) return std::nullopt;
  std::string body;
  bool tooLarge = false;
  bool ok = reader([&](const char* data, std::size_t n) {
    // Reading stops once the total would exceed limit. Example: with limit 65536 and 65000 bytes
    // held, a 1000-byte chunk sets tooLarge and the read fails.
    if (body.size() + n > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (!ok || tooLarge) return std::nullopt;
  return body;
}

// Reads and drops a body, so that the connection stays usable after an early answer.
void Drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  // A multipart body must be read with both the part and the data callbacks; both accept and
  // discard everything.
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, std::size_t) { return true; });
  } else {
    reader([](const char*, std::size_t) { return true; });
  }
}

// Answers a request that a fault or a bad token settled before routing. True when answered.
bool Settled(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) {
  // Status 0 means neither a fault nor a token check settled the request, so the route handler
  // goes on.
  if (tPending.status == 0) return false;
  // Only routes that take a body pass a reader. Draining it keeps the connection usable for the
  // next request.
  if (reader) Drain(req, *reader);
  // A body armed with FailNext is sent unchanged as JSON. Without one, the answer is an error
  // object with "unauthorized" for 401 and "injected failure" for any other status.
  if (!tPending.body.empty()) {
    res.status = tPending.status;
    res.set_content(tPending.body, "application/json");
    return true;
  }
  Answer(res, tPending.status, tPending.status == 401 ? "unauthorized" : "injected failure");
  return true;
}

// Result of reading an upload: the json part text, the storage upload for the file part, and a
// nonzero failStatus with a message when reading stopped early.
struct MultipartUpload {
  std::string json;
  std::unique_ptr<Upload> file;
  std::string filename;
  int failStatus = 0;
  std::string failMessage;
};

MultipartUpload ReadMultipart(Storage& storage, const httplib::Request& req,
                              const httplib::ContentReader& reader, std::uint64_t maxFileSize) {
  MultipartUpload up;
  // A non-multipart body is drained, so the 400 can still be answered on a usable connection.
  if (!req.is_multipart_form_data()) {
    Drain(req, reader);
    up.failStatus = 400;
    up.failMessage = "multipart body expected";
    return up;
  }
  std::string current;
  bool ok = reader(
      [&](const httplib::MultipartFormData& part) {
        // Remembers which part the following data callbacks belong to.
        current = part.name;
        // A json part is accepted only while no json text has been read, and a file part only
        // while no upload exists. Any other part fails with 400 and stops reading.
        if (current == "json" && up.json.empty()) return true;
        if (current == "file" && !up.file) {
          // Storage for the file starts only when its part header arrives, and a storage error
          // status is passed on unchanged.
          auto u = storage.BeginUpload();
          if (!u) {
            up.failStatus = u.error().status;
            up.failMessage = u.error().message;
            return false;
          }
          up.file = std::move(*u);
          up.filename = part.filename;
          return true;
        }
        up.failStatus = 400;
        up.failMessage = "unexpected part \"" + current + "\"";
        return false;
      },
      [&](const char* data, std::size_t n) {
        // Data reaches the file branch only after a file header was accepted, because any other
        // part stops reading.
        if (current == "json") {
          if (up.json.size() + n > kMaxJson) {
            up.failStatus = 413;
            up.failMessage = "json part too large";
            return false;
          }
          up.json.append(data, n);
          return true;
        }
        // Example: with maxFileSize 10 and 8 bytes written, a 4-byte chunk gives 413 before any of
        // it is stored.
        if (up.file->size() + n > maxFileSize) {
          up.failStatus = 413;
          up.failMessage = "file too large";
          return false;
        }
        if (!up.file->Write(data, n)) {
          up.failStatus = 500;
          up.failMessage = "error storing upload";
          return false;
        }
        return true;
      });
  // The reader can fail without a callback refusing, for example on a broken body; that case is
  // reported as malformed.
  if (!ok && up.failStatus == 0) {
    up.failStatus = 400;
    up.failMessage = "malformed multipart body";
  }
  return up;
}

// Success gives 200 with an empty JSON object; a failure uses the outcome's status and message.
void SetOutcome(httplib::Response& res, const Outcome<void>& outcome) {
  if (outcome) {
    res.status = 200;
    res.set_content("{}", "application/json");
  } else {
    Answer(res, outcome.error().status, outcome.error().message);
  }
}

}  // namespace

std::string JournalJson(const std::vector<JournalEntry>& entries) {
  auto out = nlohmann::json::array();
  for (const auto& e : entries) {
    out.push_back({{"method", e.method},
                   {"target", e.target},
                   {"path", e.path},
                   {"range", e.range},
                   {"userAgents", e.userAgents},
                   {"contentType", e.contentType},
                   {"contentLength", e.contentLength},
                   {"transferEncoding", e.transferEncoding},
                   {"body", e.body},
                   {"uploadJson", e.uploadJson},
                   {"uploadFilename", e.uploadFilename},
                   {"uploadDisposition", e.uploadDisposition}});
  }
  // Invalid UTF-8, which raw bodies may contain, is replaced instead of making dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Server::RegisterRoutes() {
  auto& http = *http_;
  // Any exception a handler throws becomes a 500 with a JSON error, for example a type mismatch in
  // json::value on the control routes.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { Answer(res, 500, "internal error"); });

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Every request is counted, including those answered 404 below.
    requests.fetch_add(1);
    // Clears the previous request's verdict on this thread.
    tPending = Pending{};
    // Control routes skip faults and only check the control token. A wrong token leaves status 401
    // for Settled to answer.
    if (req.path.rfind("/control/", 0) == 0) {
      tPending.status = HasBearer(req, options_.controlToken) ? 0 : 401;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // The download area takes no token. Faults are matched against the full URL path rather than a
    // cleaned item path, only status and body are taken from the verdict, and each request is
    // journaled here.
    if (req.path.rfind(Downloads::kPrefix, 0) == 0) {
      auto verdict = faults_.Before(req.path);
      tPending.status = verdict.status;
      tPending.body = verdict.body;
      journal_.Add(EntryFor(req, req.path));
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // Example: "/oskel/v1/files" and "/oskel/v1/files/a" pass, while "/oskel/v1/filesx" gets 404
    // and never reaches a route handler.
    if (req.path != kPrefix && req.path.rfind(kPrefix + "/", 0) != 0) {
      Answer(res, 404, "unknown route");
      return httplib::Server::HandlerResponse::Handled;
    }
    // An unusable path is settled with CleanPath's status before faults or the token are looked
    // at. Such requests are not journaled.
    auto path = CleanPath(std::string_view(req.path).substr(kPrefix.size()));
    if (!path) {
      tPending.status = path.error().status;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    tPending.path = *path;
    // Faults come before the token check, so a hang or an armed failure applies even to requests
    // without a valid token.
    auto verdict = faults_.Before(*path);
    tPending.status = verdict.status;
    tPending.body = verdict.body;
    tPending.cutAfter = verdict.cutAfter;
    if (tPending.status == 0 && !HasBearer(req, options_.token)) tPending.status = 401;
    // Settled requests are journaled here because their route handlers return before journaling.
    // Other requests are journaled by the route handler, with body details.
    if (tPending.status != 0) journal_.Add(EntryFor(req, *path));
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Matches the prefix alone or followed by a slash path. The cleaned item path comes from
  // tPending, not from this match.
  const std::string files = kPrefix + "(/.*)?";

  http.Get(files, [this](const httplib::Request& req, httplib::Response& res) {
    if (Settled(req, res, nullptr)) return;
    const std::string& path = tPending.path;
    journal_.Add(EntryFor(req, path));
    // Without download=true the request reads metadata instead of content.
    if (req.get_param_value("download") != "true") {
      auto meta = storage_->Metadata(path);
      if (!meta) return Answer(res, meta.error().status, meta.error().message);
      res.set_content(*meta, "application/json");
      return;
    }
    auto blob = storage_->OpenBlob(path);
    if (!blob) return Answer(res, blob.error().status, blob.error().message);
    if (!req.ranges.empty()) {
      const auto& r = req.ranges.front();
      bool valid = req.ranges.size() == 1 && r.first >= 0 &&
                   static_cast<std::uint64_t>(r.first) < blob->size &&
                   (r.second == -1 ||
                    (r.second >= r.first && static_cast<std::uint64_t>(r.second) < blob->size));
      if (!valid) {
        res.set_header("Content-Range", "bytes */" + std::to_string(blob->size));
        return Answer(res, 416, "range not satisfiable");
      }
    }
    // Empty content is answered directly; any range on it has already failed above.
    if (blob->size == 0) {
      res.set_content("", "application/octet-stream");
      return;
    }
    std::FILE* f = std::fopen(blob->file.c_str(), "rb");
    if (!f) return Answer(res, 500, "error opening content");
    // The shared_ptr closes the file when the last copy of the provider is destroyed.
    std::shared_ptr<std::FILE> file(f, &std::fclose);
    auto cut = tPending.cutAfter;
    auto buffer = std::make_shared<std::vector<char>>(kChunk);
    // Counts the bytes this provider has sent. It lives in the mutable lambda, so successive calls
    // add up.
    std::uint64_t sent = 0;
    res.set_content_provider(
        blob->size, "application/octet-stream",
        [file, cut, buffer, sent](std::size_t offset, std::size_t length,
                                  httplib::DataSink& sink) mutable {
          // Example with a cut after 1000 bytes: the first call caps min(length, 262144) to 1000
          // and reads that, and the next call finds sent >= 1000 and fails.
          std::size_t want = std::min(length, buffer->size());
          if (cut) {
            if (sent >= *cut) return false;  // drops the connection mid-body
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cut - sent));
          }
          // pread reads at the given offset without moving a shared file position, so the offset
          // the server passes is used directly.
          ssize_t got =
              ::pread(fileno(file.get()), buffer->data(), want, static_cast<off_t>(offset));
          // End of file or a read error aborts the response.
          if (got <= 0) return false;
          sent += static_cast<std::uint64_t>(got);
          return sink.write(buffer->data(), static_cast<std::size_t>(got));
        });
  });

  // create is true for POST and false for PUT. It decides whether a folder may be made and is
  // passed on to CommitFile.
  auto upload = [this](bool create) {
    return [this, create](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      if (Settled(req, res, &reader)) return;
      const std::string path = tPending.path;
      auto entry = EntryFor(req, path);
      // The whole body is read before the json is checked, so the file is already stored as an
      // upload when its metadata is validated.
      auto up = ReadMultipart(*storage_, req, reader, options_.maxFileSize);
      entry.uploadJson = up.json;
      entry.uploadFilename = up.filename;
      journal_.Add(std::move(entry));
      // After a failed read the body may be partly unread, so the connection is closed instead of
      // reused.
      if (up.failStatus != 0) {
        res.set_header("Connection", "close");
        return Answer(res, up.failStatus, up.failMessage);
      }
      auto json = nlohmann::json::parse(up.json, nullptr, false);
      // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
      if (json.is_discarded() || !json.is_object()) return Answer(res, 400, "invalid json part");
      // A missing type means a file upload.
      std::string type = "file";
      if (json.contains("type")) {
        if (!json["type"].is_string()) return Answer(res, 400, "invalid type");
        type = json["type"].get<std::string>();
      }
      if (type == "folder") {
        // A folder is made only by POST and only without a file part.
        if (!create || up.file) return Answer(res, 400, "a folder has no content");
        return SetOutcome(res, storage_->CreateFolder(path));
      }
      if (type != "file" || !up.file) return Answer(res, 400, "file part missing");
      // size is optional. When present, it must be an unsigned number equal to the bytes received.
      if (json.contains("size") && (!json["size"].is_number_unsigned() ||
                                    json["size"].get<std::uint64_t>() != up.file->size())) {
        return Answer(res, 400, "size does not match the content");
      }
      // Without modifiedAt, the current time floored to whole milliseconds is stored.
      Millis modified =
          std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
      if (json.contains("modifiedAt")) {
        if (!json["modifiedAt"].is_string()) return Answer(res, 400, "invalid modifiedAt");
        auto t = api::ParseRFC3339(json["modifiedAt"].get<std::string>());
        if (!t) return Answer(res, 400, "invalid modifiedAt");
        modified = t->ToMillis();
      }
      // CommitFile gets the create flag and returns the new etag, or an error that is answered
      // unchanged.
      auto etag = storage_->CommitFile(path, *up.file, modified, create);
      if (!etag) return Answer(res, etag.error().status, etag.error().message);
      // The header carries the etag quoted; the JSON body carries it bare.
      res.set_header("ETag", "\"" + *etag + "\"");
      res.set_content(nlohmann::json{{"etag", *etag}}.dump(), "application/json");
    };
  };
  http.Post(files, upload(true));
  http.Put(files, upload(false));

  http.Patch(files, [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    if (Settled(req, res, &reader)) return;
    const std::string path = tPending.path;
    auto entry = EntryFor(req, path);
    // A move takes a small JSON body, which is journaled in full when it can be read.
    auto body = ReadSmall(req, reader, kMaxJson);
    if (body) entry.body = *body;
    journal_.Add(std::move(entry));
    if (!body) {
      // The body may be partly unread, so the connection is not reused.
      res.set_header("Connection", "close");
      return Answer(res, 400, "invalid body");
    }
    auto json = nlohmann::json::parse(*body, nullptr, false);
    // Both path (the new parent) and name must be strings; other fields are ignored.
    if (json.is_discarded() || !json.is_object() || !json.contains("path") ||
        !json["path"].is_string() || !json.contains("name") || !json["name"].is_string()) {
      return Answer(res, 400, "invalid move");
    }
    std::string parent = json["path"].get<std::string>();
    // A non-empty parent is cleaned like a request path; an empty one goes to Move unchanged.
    if (!parent.empty()) {
      auto clean = CleanPath(parent);
      if (!clean) return Answer(res, clean.error().status, clean.error().message);
      parent = *clean;
    }
    SetOutcome(res, storage_->Move(path, parent, json["name"].get<std::string>()));
  });

  http.Delete(files, [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    if (Settled(req, res, &reader)) return;
    // The request is journaled before its body is read; the body is drained and ignored.
    journal_.Add(EntryFor(req, tPending.path));
    Drain(req, reader);
    SetOutcome(res, storage_->DeleteForGood(tPending.path));
  });

  http.Post("/control/v1/faults", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    if (Settled(req, res, &reader)) return;
    auto body = ReadSmall(req, reader, kMaxJson);
    // A missing or unreadable body becomes an empty string, which fails to parse and gives 400.
    auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("kind") || !j["kind"].is_string()) {
      return Answer(res, 400, "invalid fault");
    }
    std::string kind = j["kind"].get<std::string>();
    // An empty or absent path arms the fault for every file API request. Otherwise the path is
    // cleaned so it compares equal to the item paths Before receives.
    std::string path = j.value("path", std::string());
    if (!path.empty()) {
      auto clean = CleanPath(path);
      if (!clean) return Answer(res, 400, "invalid path");
      path = *clean;
    }
    // Defaults: count 1, status 500, delay 0 ms, and cut after 0 bytes, which drops a download
    // before any body byte.
    int count = j.value("count", 1);
    if (kind == "fail") {
      faults_.FailNext(path, j.value("status", 500), count, j.value("body", std::string()));
    } else if (kind == "unauthorized") {
      faults_.UnauthorizedNext(count);
    } else if (kind == "delay") {
      faults_.DelayNext(path, std::chrono::milliseconds(j.value("ms", 0)));
    } else if (kind == "cut") {
      faults_.CutNextDownload(path, j.value("after", std::uint64_t{0}));
    } else if (kind == "hang") {
      faults_.Hang();
    } else if (kind == "resume") {
      faults_.Resume();
    } else if (kind == "clear") {
      faults_.Clear();
    } else {
      return Answer(res, 400, "unknown fault kind");
    }
    res.set_content("{}", "application/json");
  });

  // Lets a test in another process wait, as WaitHeld does, until n requests are held by a hang;
  // {"none":true} waits as WaitNoneHeld does.
  http.Post("/control/v1/held", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    if (Settled(req, res, &reader)) return;
    auto body = ReadSmall(req, reader, kMaxJson);
    auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Answer(res, 400, "invalid wait");
    // Blocks this handler's thread until the condition holds, so the test's HTTP call returns only
    // then. A held value of false from WaitHeld means the server stopped first.
    if (j.value("none", false)) {
      faults_.WaitNoneHeld();
      res.set_content(nlohmann::json{{"held", false}}.dump(), "application/json");
      return;
    }
    // Without count, the wait is for one held request.
    const bool held = faults_.WaitHeld(j.value("count", 1));
    res.set_content(nlohmann::json{{"held", held}}.dump(), "application/json");
  });

  // The journal for tests in another process; DELETE empties it.
  http.Get("/control/v1/journal", [this](const httplib::Request& req, httplib::Response& res) {
    if (Settled(req, res, nullptr)) return;
    res.set_content(JournalJson(journal_.Entries()), "application/json");
  });
  http.Delete("/control/v1/journal", [this](const httplib::Request& req, httplib::Response& res) {
    if (Settled(req, res, nullptr)) return;
    journal_.Clear();
    res.set_content("{}", "application/json");
  });

  http.Post("/control/v1/shares", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    if (Settled(req, res, &reader)) return;
    auto body = ReadSmall(req, reader, kMaxJson);
    auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Answer(res, 400, "invalid share");
    // json::at throws when id or name is missing, and get or value throws on a wrong type. The
    // catch below answers all of these with 400.
    try {
      // The share is a folder only when type is exactly "folder"; any other value makes a file.
      NewShare share{j.at("id").get<std::string>(), j.at("name").get<std::string>(),
                     j.value("type", std::string("file")) == "folder", j.value("readOnly", false),
                     j.value("content", std::string())};
      SetOutcome(res, storage_->AddShare(share));
    } catch (const nlohmann::json::exception&) {
      Answer(res, 400, "invalid share");
    }
  });

  const std::string downloadPrefix = Downloads::kPrefix;
  // The capture after the prefix is the relative path, looked up exactly. Faults for this request
  // were already applied before routing.
  http.Get(downloadPrefix + "(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    if (Settled(req, res, nullptr)) return;
    auto content = downloads_.Get(req.matches[1].str());
    if (!content) return Answer(res, 404, "not found");
    res.set_content(std::move(*content), "application/octet-stream");
  });

  // The body is read fully into memory, limited by maxFileSize as uploads are.
  http.Put("/control/v1/downloads/(.+)", [this](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
    if (Settled(req, res, &reader)) return;
    std::string body;
    bool tooLarge = false;
    bool ok = reader([&](const char* data, std::size_t n) {
      if (body.size() + n > options_.maxFileSize) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    // An oversize body is answered 413 even though reading stopped partway.
    if (tooLarge) return Answer(res, 413, "file too large");
    // Multipart bodies are refused; only raw content is published under the captured path.
    if (!ok || req.is_multipart_form_data()) return Answer(res, 400, "unreadable body");
    downloads_.Publish(req.matches[1].str(), std::move(body));
    res.set_content("{}", "application/json");
  });

  http.Get("/control/v1/stats", [this](const httplib::Request& req, httplib::Response& res) {
    if (Settled(req, res, nullptr)) return;
    // Reports the request counter and the handshake counts as JSON numbers.
    auto s = GetStats();
    res.set_content(nlohmann::json{{"requests", s.requests},
                                   {"fullHandshakes", s.fullHandshakes},
                                   {"resumedHandshakes", s.resumedHandshakes}}
                        .dump(),
                    "application/json");
  });
}

}  // namespace devserver
