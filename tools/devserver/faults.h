// Faults that tests make the development server produce, and the journal of requests it saw.
//
// A fault armed on a path applies to requests for exactly that (cleaned) item path; an empty
// path matches every file API request. Armed faults are used up by the requests they hit.
// Hang() makes the server stop answering: every file API request is held until Resume() (or
// the server stops); WaitHeld(n) lets a test wait, without sleeping, until n requests are held.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

class Faults {
 public:
  // The next count requests on path are answered with status and, when given, this body
  // instead of an error text.
  void FailNext(const std::string& path, int status, int count = 1, std::string body = "");
  // The next count requests are answered 401 whatever their token.
  void UnauthorizedNext(int count = 1);
  // The next request on path waits this long before it is handled.
  void DelayNext(const std::string& path, std::chrono::milliseconds delay);
  // The next download of path closes the connection after this many body bytes.
  void CutNextDownload(const std::string& path, std::uint64_t afterBytes);
  void Hang();
  void Resume();
  // Blocks until at least n requests are held by Hang(); false if the server stopped first.
  bool WaitHeld(int n);
  // Blocks until no request is held any more (after Resume), so that a later Hang and WaitHeld
  // count only new requests.
  void WaitNoneHeld();
  void Clear();

  // What the server does with one request (its cleaned item path).
  struct Verdict {
    int status = 0;  // 0: handle normally
    std::string body{};
    std::optional<std::uint64_t> cutAfter{};
  };
  // May block while hung or delayed. Called by the server for each file API request.
  Verdict Before(const std::string& path);
  // Releases held requests for good; called when the server stops.
  void Shutdown();

 private:
  struct Armed {
    std::string path;
    int status = 0;
    int count = 0;
    std::string body{};
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Armed> failures_;                                            // guarded by mu_
  int unauthorized_ = 0;                                                   // guarded by mu_
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;  // guarded by mu_
  std::vector<std::pair<std::string, std::uint64_t>> cuts_;                // guarded by mu_
  bool hung_ = false;                                                      // guarded by mu_
  bool shutdown_ = false;                                                  // guarded by mu_
  int held_ = 0;                                                           // guarded by mu_
};

// What tests may want to know about a request after the fact.
struct JournalEntry {
  std::string method;
  std::string target;  // as sent, still percent-encoded, with the query
  std::string path;    // cleaned item path
  std::string range;
  std::vector<std::string> userAgents;
  std::string contentType;
  std::string contentLength;
  std::string transferEncoding;
  std::string body;        // for small non-multipart bodies (moves)
  std::string uploadJson;  // the JSON part of a multipart body
  std::string uploadFilename;
  std::string uploadDisposition;  // the raw Content-Disposition of the file part
};

class Journal {
 public:
  void Add(JournalEntry e);
  std::vector<JournalEntry> Entries();
  void Clear();

 private:
  std::mutex mu_;
  std::deque<JournalEntry> entries_;  // guarded by mu_; the latest 10000
};

}  // namespace devserver
