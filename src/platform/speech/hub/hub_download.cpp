// Model downloads over libcurl into the hub cache (hub_cache.h gives the layout).
//
// A file's metadata comes from a HEAD request on ENDPOINT/REPO/resolve/REVISION/FILE, redirects
// on the endpoint's own host followed: the commit from X-Repo-Commit, the blob's name from
// X-Linked-Etag (the hub's answer for a large file, which redirects to where the content is) or
// ETag, the size from X-Linked-Size or Content-Length. The first file's commit pins the others,
// so that one snapshot's files all come from one commit.

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/speech/hub/hub_cache.h"
#include "platform/speech/hub/model_hub.h"
#include "platform/speech/hub/sha256.h"

namespace mv::hub {

namespace fs = std::filesystem;
using namespace hub_internal;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the redirect loops of metadata() and receive(). Their hop count starts at 0, so ten
// redirects are followed and an eleventh is not; without a bound, a server redirecting in a circle
// would hold the thread until a cancel.
constexpr int kMaxRedirects = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// ---- Handles

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so that one object alone closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Storing -1 matters after an early reset, as in receiveBlob(): the destructor must not close
  // the same number again, which another thread may have been given in the meantime.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// curl has a separate release function for handles, lists, URLs and strings. These deleters let
// unique_ptr call the right one, also when a Failed is thrown past the owner.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// ---- Failures

// Thrown on the download's thread and turned into its result.
struct Failed {
  DownloadFailure failure;
  std::string message;
};

// Decimal megabytes: 2340000 bytes give "2.3 MB".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// A used-up quota (EDQUOT) and a file size limit (EFBIG) count as a full disk, so they lead to
// diskFull() and its advice to free space, not to the advice on permissions in writeFailure().
bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// `error` is an errno value. A caller that cleans up first has to copy errno before that, as
// link() does, for the cleanup may overwrite it.
Failed writeFailure(int error, const fs::path& path) {
  return {DownloadFailure::kOther, "Murmurvane cannot write " + path.string() + " (" + std::strerror(error) +
                                       "); check that the folder is yours and writable, then choose the model again."};
}

std::uint64_t freeSpace(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return UINT64_MAX;  // unknown: let the writes tell
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast comes before the product so that
  // it is computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// ---- URLs

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Gives the parts that decide whether two addresses are the same server. The default port is
// filled in and letters are lowered, so an https address without a port equals one that names 443,
// whatever the case of its host. An address curl cannot parse gives nullopt.
std::optional<Origin> originOf(const std::string& address) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, into, flags] : {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
                                   std::tuple{CURLUPART_HOST, &origin.host, 0u},
                                   std::tuple{CURLUPART_PORT, &origin.port, unsigned{CURLU_DEFAULT_PORT}}}) {
    char* raw = nullptr;
    if (curl_url_get(url.get(), part, &raw, flags) != CURLUE_OK) return std::nullopt;
    CurlText text(raw);
    *into = text.get();
    std::transform(into->begin(), into->end(), into->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return origin;
}

std::string hostOf(const std::string& address) {
  const auto origin = originOf(address);
  return origin ? origin->host : address;
}

std::string escaped(CURL* easy, std::string_view text) {
  // A slash is escaped as well, so "refs/pr/1" becomes "refs%2Fpr%2F1", one segment of the
  // address. The text must not be empty: curl takes a length of 0 as a request to measure a
  // terminated string itself, and a string_view need not be terminated. The name checks in fetch()
  // rule out empty parts.
  CurlText out(curl_easy_escape(easy, text.data(), static_cast<int>(text.size())));
  return out ? std::string(out.get()) : std::string();
}

// A file's name with each part escaped and the slashes kept.
std::string escapedPath(CURL* easy, std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out += escaped(easy, path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// A name the server gives that becomes a folder or file name in the cache: no separators, no
// leading dot.
bool isSafeName(std::string_view name) {
  // The empty name is refused first, for front() on it is undefined. Refusing a leading dot also
  // rules out "." and "..", which would lead to another folder than the one meant.
  return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
         });
}

std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be digits: "", "12 " and "-1" give nullopt, and so does a number beyond
  // 64 bits. A missing header arrives here as "" and is thereby told apart from a size of 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

long clampedSeconds(std::chrono::seconds timeout) {
  constexpr long kYear = 365L * 24 * 3600;  // curl counts in milliseconds internally
  // The lower bound is 1 because curl reads 0 as no limit, or as its own default for connecting.
  return static_cast<long>(std::clamp<long long>(timeout.count(), 1, kYear));
}

// ---- Progress

// Sums the files' bytes on disk and calls the handler at most once per interval.
class ProgressReporter {
 public:
  // Keeps a reference to the handler, which must outlive the reporter. There is one count per
  // file, in the order of the metadata list in fetch().
  ProgressReporter(const Download::ProgressHandler& handler, std::size_t files) : handler_(handler), done_(files, 0) {}

  void setTotal(std::uint64_t total) { total_ = total; }
  // Replaces the file's count instead of adding to it, so a file that starts over can go back to
  // 0.
  void set(std::size_t file, std::uint64_t bytes) { done_[file] = bytes; }

  void maybeReport() {
    if (Clock::now() - last_ >= kProgressInterval) report();
  }
  // The final figures, once the interval since the last call has passed.
  void finish() {
    const DownloadProgress now = current();
    // Nothing is sent when the last report already gave these figures. Otherwise the download's
    // thread sleeps for what is left of the interval, at most 100 ms, so that the last figures
    // keep the rate limit too.
    if (reported_ && now.done == lastReported_.done && now.total == lastReported_.total) return;
    std::this_thread::sleep_until(last_ + kProgressInterval);
    report();
  }

 private:
  DownloadProgress current() const {
    DownloadProgress progress{0, total_};
    for (std::uint64_t bytes : done_) progress.done += bytes;
    return progress;
  }
  void report() {
    last_ = Clock::now();
    lastReported_ = current();
    reported_ = true;
    if (handler_) handler_(lastReported_);
  }

  const Download::ProgressHandler& handler_;
  std::vector<std::uint64_t> done_;
  std::uint64_t total_ = 0;
  // One interval in the past, so that the first maybeReport() reports at once, before content is
  // requested.
  Clock::time_point last_ = Clock::now() - kProgressInterval;
  DownloadProgress lastReported_;
  bool reported_ = false;
};

// ---- HTTP

struct Response {
  CURLcode code = CURLE_OK;
  // Stays 0 when no answer came, by which networkFailure() tells a server that never answered from
  // one that fell silent.
  long status = 0;
  std::map<std::string, std::string, std::less<>> headers;  // the last response's, names in lower case
  std::string location;  // where a redirect points, made absolute
  bool stalled = false;  // stopped for going without a byte for the stall timeout
  std::string header(std::string_view name) const {
    // Names are stored in lower case, so `name` must be given that way. An absent header and an
    // empty one both give "".
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // A 3xx without a target, such as 304, is no redirect here and ends in httpFailure().
  bool isRedirect() const { return status >= 300 && status < 400 && !location.empty(); }
};

// Receives a GET's body; returns false to stop the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

// One curl handle, reused for every request of a download so that its connections are.
class Session {
 public:
  // Holds references to the settings and the cancel flag, both members of the HubDownload whose
  // fetch() has this session on its stack. The endpoint's origin is parsed once here and compared
  // with the address of each request.
  Session(const HubSettings& settings, const std::atomic<bool>& cancelled)
      : settings_(settings), cancelled_(cancelled), easy_(curl_easy_init()), endpoint_(originOf(settings.endpoint)) {
    if (!easy_) throw Failed{DownloadFailure::kOther, "Murmurvane could not start a download (out of memory)."};
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURL* easy() const { return easy_.get(); }

  // A HEAD request when `sink` is empty, else a GET from byte `from` on. No redirect is
  // followed: the caller decides where the token may go.
  Response perform(const std::string& url, const BodySink& sink, std::uint64_t from = 0) {
    CURL* easy = easy_.get();
    // Clears the options of the previous request, such as NOBODY or a range, which would otherwise
    // apply to this one. Open connections survive a reset.
    curl_easy_reset(easy);
    Response response;
    // The stall clock starts now, so a GET that never gets its first byte counts as stalled too. A
    // HEAD has no stall check, for its total time is limited below.
    Call call{this, &response, &sink, sink ? settings_.stallTimeout : Clock::duration::zero(), 0, Clock::now()};
    std::array<char, CURL_ERROR_SIZE> error{};

    // The body must be the file's own bytes: sizes, ranges and the checksum are all counted on
    // them, and a compressed transfer would match none.
    Slist headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
    std::string authorization;
    // Checked anew for each request, and so for each redirect the callers follow: a GET that is
    // sent on to another host goes there without the token. endpoint_ is tested first because two
    // addresses that cannot be parsed would compare equal as nullopt.
    if (!settings_.token.empty() && endpoint_ && originOf(url) == endpoint_) {
      authorization = "Authorization: Bearer " + settings_.token;
      headers.reset(curl_slist_append(headers.release(), authorization.c_str()));
    }
    // An open-ended range: with 1000 bytes on disk, "1000-" asks for everything from offset 1000
    // on.
    const std::string range = std::to_string(from) + "-";

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Redirect targets pass through here as well, so one that leads to another scheme, such as
    // file, fails instead of being opened.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "murmurvane");
    // Without this curl may use signals for its timeouts, which is not safe in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Session::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Session::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &call);
    // A HEAD is limited in total time. A GET has no such limit, for a large file may take hours;
    // what ends it is silence.
    if (!sink) {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, clampedSeconds(settings_.metadataTimeout));
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, clampedSeconds(settings_.metadataTimeout));
    } else {
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, clampedSeconds(settings_.stallTimeout));
      // curl's own check averages the speed over some seconds and so fires seconds late; the
      // progress callback's is the one that counts, this one stays as a backstop.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, clampedSeconds(settings_.stallTimeout));
      if (from > 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }

    // Set while curl runs, so that a body sink can read the headers through inFlightHeader()
    // before perform() has returned the response.
    inFlight_ = &response;
    response.code = curl_easy_perform(easy);
    inFlight_ = nullptr;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    // As curl does not follow redirects itself, it reports here where it would have gone. The text
    // belongs to the handle and is copied before the next request frees it.
    if (char* location = nullptr; curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
      response.location = location;
    }
    // The handle keeps pointers to these until its next reset.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    return response;
  }

  bool cancelled() const { return cancelled_.load(); }
  // A header of the response being received, for a body sink.
  std::string inFlightHeader(std::string_view name) const { return inFlight_ ? inFlight_->header(name) : std::string(); }

 private:
  struct Call {
    Session* session;
    Response* response;
    const BodySink* sink;
    Clock::duration stall;  // zero: no stall check
    curl_off_t bytes;       // received when last seen
    Clock::time_point lastByte;
  };

  // curl passes one whole header line per call, without a terminating zero, and ends the transfer
  // if the return value is not `size`. Lines without a colon, such as the empty one after the
  // headers, are therefore accepted and passed over.
  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* user) {
    auto* call = static_cast<Call*>(user);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      call->response->headers.clear();  // a new response (after 100 Continue, say)
      return size;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A header that comes twice keeps its last value.
    call->response->headers[name] = std::string(value);
    return size;
  }

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* user) {
    auto* call = static_cast<Call*>(user);
    if (!*call->sink) return size;
    // Returning 0 makes curl stop with a write error. The sink in receive() records its reason in
    // `body`, which is looked at before curl's code.
    return (*call->sink)(data, size) ? size : 0;
  }

  // Called at least once a second, more often while bytes arrive.
  static int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* call = static_cast<Call*>(user);
    // A non-zero return aborts the transfer. A cancel and a stall give the same curl code, so
    // networkFailure() tells them apart by the cancel flag and `stalled`.
    if (call->session->cancelled()) return 1;
    const Clock::time_point now = Clock::now();
    // A change in the count restarts the clock. With a limit of 30 s and the last byte at second
    // 10, the first call at or after second 40 stops the transfer.
    if (received != call->bytes) {
      call->bytes = received;
      call->lastByte = now;
    } else if (call->stall != Clock::duration::zero() && now - call->lastByte >= call->stall) {
      call->response->stalled = true;
      return 1;
    }
    return 0;
  }

  const HubSettings& settings_;
  const std::atomic<bool>& cancelled_;
  Easy easy_;
  std::optional<Origin> endpoint_;
  const Response* inFlight_ = nullptr;
};

// ---- The cache's lock

// The exclusive lock on CACHE/.locks/REPO/ETAG.lock that the hub's own client takes too, so
// that two programs do not append to one incomplete file. Waiting for it can be cancelled.
class BlobLock {
 public:
  BlobLock(const fs::path& path, const std::atomic<bool>& cancelled) {
    std::error_code ec;
    // An error here is not looked at: without the folder the open below fails and reports it.
    fs::create_directories(path.parent_path(), ec);
    // O_CLOEXEC keeps a child process from inheriting the descriptor and, with it, the lock. The
    // file is not deleted afterwards: another program could then lock a new file of the same name
    // while this one is still held.
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) throw writeFailure(errno, path);
    // Tries without blocking and sleeps 50 ms between attempts, because a blocking flock() would
    // not notice the cancel flag.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw writeFailure(errno, path);
      if (cancelled.load()) throw Failed{DownloadFailure::kCancelled, "The download was cancelled."};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;

 private:
  Fd fd_;  // closing it releases the lock
};

// ---- The download

// What a GET's body is for, decided when its first bytes arrive.
enum class Body { kUndecided, kWrite, kDiscard, kRestart, kTooLong, kWriteError };

// The answer of metadata() for one file. `commit` names the snapshot folder; `etag` names the
// blob, its partial file and its lock; both have passed isSafeName(). `size` is the exact length
// the finished file must have.
struct FileMeta {
  std::string file;
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  std::string url;  // where the content is
};

class HubDownload final : public Download {
 public:
  // Members are initialised in the order of their declaration, so paths_ can be built from
  // settings_ and repo_. Both handlers are called on the new thread, possibly before start() has
  // returned.
  HubDownload(HubSettings settings, std::string repo, std::vector<std::string> files, ProgressHandler progress,
              DoneHandler done, std::string revision)
      : settings_(std::move(settings)),
        repo_(std::move(repo)),
        files_(std::move(files)),
        revision_(std::move(revision)),
        progressHandler_(std::move(progress)),
        done_(std::move(done)),
        paths_(repoPaths(settings_.cache, repo_)),
        thread_([this] { run(); }) {}

  // Joining waits until the thread sees the flag, which it checks in curl's progress callback,
  // while waiting for a lock and while hashing. A done handler that destroys this object runs on
  // that very thread, and a thread cannot join itself, hence the detach.
  ~HubDownload() override {
    cancel();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // from the done handler, after which the thread touches nothing of ours
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  void cancel() override { cancelled_.store(true); }

 private:
  // Failures are caught here and become the result, for an exception that leaves a thread's
  // function ends the program. After the handler's call nothing may read a member.
  void run() {
    DownloadResult result;
    try {
      result.snapshot = fetch();
    } catch (const Failed& failed) {
      result.failure = failed.failure;
      result.message = failed.message;
    } catch (const std::exception& e) {
      result.failure = DownloadFailure::kOther;
      result.message = "The download of " + repo_ + " failed (" + e.what() + "); choose the model again.";
    }
    DoneHandler done = std::move(done_);  // the handler may destroy this object
    if (done) done(result);
  }

  Failed cancelled() const { return {DownloadFailure::kCancelled, "The download of " + repo_ + " was cancelled."}; }

  fs::path fetch() {
    // Checked before the disk or the network is used, for these names become parts of paths and
    // addresses.
    const bool valid = isValidRepo(repo_) && !revision_.empty() && isValidFileName(revision_) &&
                       std::all_of(files_.begin(), files_.end(), [](const std::string& f) { return isValidFileName(f); });
    if (!valid) {
      throw Failed{DownloadFailure::kOther, "Murmurvane cannot download \"" + repo_ + "\": that is not a model's name on the hub."};
    }
    // What refs/REVISION names is used as it is: a model on disk works without the network.
    if (const auto commit = resolveRevision(paths_, revision_); commit && snapshotHolds(paths_.snapshot(*commit), files_)) {
      return paths_.snapshot(*commit);
    }
    if (settings_.offline) {
      if (auto snapshot = findSnapshot(settings_, repo_, files_, revision_)) return *snapshot;
      throw Failed{DownloadFailure::kOffline, "Downloads are switched off (HF_HUB_OFFLINE is set), so " + repo_ +
                                                  " cannot be fetched; unset HF_HUB_OFFLINE and choose the model again."};
    }

    Session session(settings_, cancelled_);
    // The metadata of the whole list comes before any content: the total is then known for the
    // first report, and a file the hub refuses fails the download before another has been fetched
    // in vain.
    std::vector<FileMeta> metas;
    for (const std::string& file : files_) {
      metas.push_back(metadata(session, metas.empty() ? revision_ : metas.front().commit, file));
    }
    const std::string& commit = metas.front().commit;

    ProgressReporter progress(progressHandler_, metas.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < metas.size(); ++i) {
      total += metas[i].size;
      progress.set(i, onDisk(metas[i]));
    }
    progress.setTotal(total);
    progress.maybeReport();

    for (std::size_t i = 0; i < metas.size(); ++i) {
      fetchFile(session, metas[i], i, progress);
    }
    // Follows the last link, so a download that fails midway leaves the old ref, and the snapshot
    // it names, in use.
    writeRef(commit);
    progress.finish();
    return paths_.snapshot(commit);
  }

  // ---- Metadata

  FileMeta metadata(Session& session, const std::string& revision, const std::string& file) {
    // The revision is escaped whole, as one segment even if it contains slashes, while the file's
    // name keeps its own.
    std::string url = settings_.endpoint + "/" + repo_ + "/resolve/" + escaped(session.easy(), revision) + "/" +
                      escapedPath(session.easy(), file);
    FileMeta meta;
    meta.file = file;
    for (int hop = 0;; ++hop) {
      const Response response = session.perform(url, {});
      if (response.code != CURLE_OK) throw networkFailure(session, response, false);
      if (response.isRedirect()) {
        // Only a redirect within the hub is followed here (a renamed repository, say): one to
        // another host is where the content is, and this answer holds its metadata.
        const std::string location = response.header("location");
        // Looks at the header as it was sent, for response.location has already been made absolute
        // and no longer shows the difference.
        if (location.find("://") == std::string::npos && hop < kMaxRedirects) {
          url = response.location;
          continue;
        }
        meta.url = response.location;
      } else if (response.status >= 200 && response.status < 300) {
        meta.url = url;
      } else {
        throw httpFailure(response, file);
      }
      meta.commit = response.header("x-repo-commit");
      // The linked values come first because, on a redirect, ETag and Content-Length describe that
      // short answer and not the file behind it.
      std::string etag = response.header("x-linked-etag");
      meta.etag = normalizeEtag(etag.empty() ? response.header("etag") : etag);
      std::string size = response.header("x-linked-size");
      const auto bytes = parseSize(size.empty() ? response.header("content-length") : size);
      // A size of 0 is accepted, a missing or unreadable one is not: progress, free space and the
      // end of the transfer are all reckoned from it.
      if (!isSafeName(meta.commit) || !isSafeName(meta.etag) || !bytes) {
        throw Failed{DownloadFailure::kOther, "The server at " + settings_.endpoint +
                                                  " does not answer as a model hub does (no commit, ETag or size for " +
                                                  file + "); check HF_ENDPOINT."};
      }
      meta.size = *bytes;
      return meta;
    }
  }

  Failed httpFailure(const Response& response, const std::string& file) const {
    const std::string code = std::to_string(response.status);
    const std::string kind = response.header("x-error-code");
    // The same status can have several causes, so the hub's own error code decides first. Without
    // one, a 404 is put down to the name, and a 401 or 403 to a missing token.
    if (response.status == 401 || response.status == 403 || response.status == 404) {
      if (kind == "GatedRepo") {
        return {DownloadFailure::kRefused, "The hub does not serve " + repo_ +
                                               " before its terms are accepted (HTTP " + code +
                                               "): accept them on the model's page and set HF_TOKEN to an access token."};
      }
      if (kind == "EntryNotFound") {
        return {DownloadFailure::kRefused, "The hub does not serve the file " + file + " of " + repo_ + " (HTTP " + code +
                                               "); choose another model."};
      }
      if (kind == "RevisionNotFound") {
        return {DownloadFailure::kRefused, "The hub does not serve the revision " + revision_ + " of " + repo_ +
                                               " (HTTP " + code + "); choose another model."};
      }
      if (response.status == 404) {
        return {DownloadFailure::kRefused,
                "The hub does not serve " + repo_ + " or its file " + file + " (HTTP 404); check the model's name."};
      }
      return {DownloadFailure::kRefused, "The hub does not serve " + repo_ + " to this computer (HTTP " + code +
                                             "); it may need an access token in HF_TOKEN."};
    }
    if (response.status == 429) {
      return {DownloadFailure::kOther, "The hub refuses more downloads for now (HTTP 429); try again in a few minutes."};
    }
    return {DownloadFailure::kOther,
            "The hub answered with an error (HTTP " + code + ") for " + repo_ + "; try again later."};
  }

  Failed networkFailure(const Session& session, const Response& response, bool receiving) const {
    // Comes before the other tests, so that a cancel is reported as such and not as a network
    // fault.
    if (response.code == CURLE_ABORTED_BY_CALLBACK && session.cancelled()) return cancelled();
    // The second half is for curl's backstop check, which ends in a plain timeout. If a status had
    // arrived, the server fell silent midway; with status 0 the case further down says that it did
    // not answer in time.
    if (response.stalled || (receiving && response.code == CURLE_OPERATION_TIMEDOUT && response.status != 0)) {
      return {DownloadFailure::kNoNetwork, "The download of " + repo_ + " stalled (nothing arrived for " +
                                               std::to_string(settings_.stallTimeout.count()) +
                                               " s); what was fetched is kept and the download resumes when you "
                                               "choose the model again."};
    }
    const std::string host = hostOf(settings_.endpoint);
    // `receiving` is true for a GET, whose bytes stay in the partial file, and false for a HEAD,
    // which has nothing to keep.
    const std::string kept = receiving ? "; what was fetched is kept and the download resumes when you choose the model again." : ".";
    switch (response.code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return {DownloadFailure::kNoNetwork,
                "The model hub " + host + " cannot be found (no network?); check the connection and choose the model again."};
      case CURLE_COULDNT_CONNECT:
        return {DownloadFailure::kNoNetwork,
                "The model hub " + host + " cannot be reached; check the connection and choose the model again."};
      case CURLE_OPERATION_TIMEDOUT:
        return {DownloadFailure::kNoNetwork,
                "The model hub " + host + " did not answer in time; check the connection and choose the model again."};
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_SSL_CONNECT_ERROR:
        return {DownloadFailure::kNoNetwork, "The connection to the model hub broke off" + kept};
      case CURLE_PEER_FAILED_VERIFICATION:
        return {DownloadFailure::kOther, "The model hub " + host +
                                             " could not prove who it is (its certificate is not trusted); check the "
                                             "system's certificates and HF_ENDPOINT."};
      default:
        return {DownloadFailure::kOther, std::string("The download of ") + repo_ + " failed (" +
                                             curl_easy_strerror(response.code) + ")" + kept};
    }
  }

  // ---- Files

  std::uint64_t onDisk(const FileMeta& meta) const {
    std::error_code ec;
    // Gives the starting figure for the progress. A file whose link already stands keeps it, as
    // fetchFile() returns at once for it; for the others it is replaced by the count found under
    // the lock.
    for (const fs::path& path : {paths_.snapshot(meta.commit) / meta.file, paths_.blob(meta.etag)}) {
      if (fs::is_regular_file(path, ec)) return meta.size;
    }
    const std::uint64_t partial = fs::is_regular_file(paths_.incomplete(meta.etag), ec) ? fs::file_size(paths_.incomplete(meta.etag), ec) : 0;
    // A partial file longer than expected is capped, so that the sum does not exceed the total.
    return ec ? 0 : std::min(partial, meta.size);
  }

  void fetchFile(Session& session, const FileMeta& meta, std::size_t index, ProgressReporter& progress) {
    std::error_code ec;
    const fs::path pointer = paths_.snapshot(meta.commit) / meta.file;
    // Follows the link, so a link whose blob is gone does not count and the file is fetched again.
    if (fs::is_regular_file(pointer, ec)) return;
    const fs::path blob = paths_.blob(meta.etag);
    // Taken before the blob is looked at: another program may have completed it during the wait,
    // and then the link is all that is left to do.
    BlobLock lock(blobLock(settings_.cache, repo_, meta.etag), cancelled_);
    // A blob of the wrong length would otherwise be linked as if it were complete.
    if (fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) != meta.size) fs::remove(blob, ec);
    if (!fs::is_regular_file(blob, ec)) receiveBlob(session, meta, index, progress);
    progress.set(index, meta.size);
    link(pointer, blobLinkTarget(meta.file, meta.etag));
  }

  // Brings blobs/ETAG.incomplete up to the file's size, checks it and renames it to the blob.
  void receiveBlob(Session& session, const FileMeta& meta, std::size_t index, ProgressReporter& progress) {
    const fs::path incomplete = paths_.incomplete(meta.etag);
    std::error_code ec;
    fs::create_directories(incomplete.parent_path(), ec);
    // A file that cannot fit is not begun.
    const auto ensureRoom = [&](std::uint64_t have) {
      const std::uint64_t room = freeSpace(incomplete.parent_path());
      // The first test keeps the unsigned subtraction from wrapping. With a size of 100 MB, 30 MB
      // fetched and 50 MB free, the message asks for 20.0 MB more.
      if (have < meta.size && room < meta.size - have) {
        throw Failed{DownloadFailure::kDiskFull, "There is not enough space for " + repo_ + " on the disk holding " +
                                                     settings_.cache.string() + ": free " +
                                                     megabytes(meta.size - have - room) + " and choose the model again."};
      }
    };
    const std::uint64_t partial = fs::is_regular_file(incomplete, ec) ? fs::file_size(incomplete, ec) : 0;
    // An oversized partial file counts as nothing, for it is emptied below and the full size has
    // to be fetched.
    ensureRoom(ec || partial > meta.size ? 0 : partial);
    // With O_APPEND each write goes to the current end, so after a truncation to 0 writing resumes
    // at the start without a seek.
    Fd fd(::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!fd) throw writeFailure(errno, incomplete);
    struct stat info {};
    std::uint64_t have = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    // An ETag of another form says nothing that could be checked here, so such a file is held to
    // its length alone.
    const bool checked = isSha256Hex(meta.etag);
    Sha256 sha;
    if (have > meta.size) {
      truncate(fd, incomplete);
      have = 0;
    } else if (checked && have > 0) {
      // The checksum covers the file from its first byte, so what an earlier run left is read
      // again. A partial file that is already full needs no request: the loop below is skipped and
      // the checksum decides.
      hashFile(incomplete, have, sha);
    }
    progress.set(index, have);

    // A second pass only when the server would not continue where the file stopped.
    for (int pass = 0; have < meta.size; ++pass) {
      if (pass > 0) ensureRoom(have);
      // The file's length, `have` and `sha` describe the same bytes and must be set back together;
      // a checksum that still held the old start would reject a good file. If the second pass is
      // refused as well, the loop ends and the length check below reports it.
      if (!receive(session, meta, fd, incomplete, have, sha, index, progress) && pass == 0) {
        truncate(fd, incomplete);
        have = 0;
        sha.reset();
        progress.set(index, 0);
        continue;
      }
      break;
    }
    // Reached when an answer ended without a curl error but short of the size.
    if (have < meta.size) {
      throw Failed{DownloadFailure::kNoNetwork, "The connection to the model hub broke off; what was fetched is kept "
                                                "and the download resumes when you choose the model again."};
    }
    // The file is removed because a kept one would have its full length, be taken as complete on
    // the next attempt and fail here again.
    if (checked && sha.finishHex() != meta.etag) {
      fd.reset();
      fs::remove(incomplete, ec);
      throw Failed{DownloadFailure::kDamaged, "The file " + meta.file + " of " + repo_ +
                                                  " arrived damaged (its checksum does not match) and was removed; "
                                                  "choose the model again to download it anew."};
    }
    // The data has to be on the disk before the rename, or a crash could leave the blob's name on
    // incomplete content. Some file systems report a lack of space only here. EINVAL means that
    // this file cannot be synced and is let pass.
    if (::fdatasync(fd.get()) != 0 && errno != EINVAL) {
      const int error = errno;
      if (isDiskFull(error)) throw diskFull(incomplete, meta, have);
      throw writeFailure(error, incomplete);
    }
    fd.reset();
    // Both names are in the same folder, so the rename is atomic and other programs see either no
    // blob or the complete one.
    if (::rename(incomplete.c_str(), paths_.blob(meta.etag).c_str()) != 0) throw writeFailure(errno, incomplete);
  }

  // One GET from `have` on, redirects followed (the token only to the endpoint's host). False
  // when the server cannot continue from there and the file must start over.
  bool receive(Session& session, const FileMeta& meta, const Fd& fd, const fs::path& incomplete, std::uint64_t& have,
               Sha256& sha, std::size_t index, ProgressReporter& progress) {
    std::string url = meta.url;
    for (int hop = 0;; ++hop) {
      // Decided afresh for each hop: the page that comes with a redirect is discarded, and the
      // next answer may be the file.
      Body body = Body::kUndecided;
      int writeError = 0;
      const BodySink sink = [&](const char* data, std::size_t size) {
        if (body == Body::kUndecided) {
          // The status and headers are complete once the first body bytes arrive, so the choice
          // can be made before anything is written.
          body = decide(session, have);
          if (body == Body::kWrite && startsOver(session) && have > 0) {
            // The server ignored the range and sends the whole file.
            if (::ftruncate(fd.get(), 0) != 0) {
              writeError = errno;
              body = Body::kWriteError;
              return false;
            }
            have = 0;
            sha.reset();
            progress.set(index, 0);
          }
        }
        // Reads the unwanted body to its end, since stopping would make curl fail the request and
        // drop the connection.
        if (body == Body::kDiscard) return true;
        if (body != Body::kWrite) return false;
        // Tested before writing, so the file does not grow past its size: with 90 of 100 bytes
        // present, a block of 16 is refused whole.
        if (have + size > meta.size) {
          body = Body::kTooLong;
          return false;
        }
        // write() may accept part of a block, hence the loop.
        for (std::size_t written = 0; written < size;) {
          const ssize_t n = ::write(fd.get(), data + written, size - written);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            writeError = errno;
            body = Body::kWriteError;
            return false;
          }
          written += static_cast<std::size_t>(n);
        }
        // Updated once the whole block is written. If a write fails midway, the file may hold a
        // little more than `have`; the next attempt takes the length from the file itself.
        sha.update(std::as_bytes(std::span(data, size)));
        have += size;
        progress.set(index, have);
        progress.maybeReport();
        return true;
      };
      const Response response = session.perform(url, sink, have);
      // The sink's verdicts come before response.code, for a sink that stops the transfer shows up
      // there as a mere write error.
      if (body == Body::kRestart) return false;
      if (body == Body::kWriteError) {
        if (isDiskFull(writeError)) throw diskFull(incomplete, meta, have);
        throw writeFailure(writeError, incomplete);
      }
      if (body == Body::kTooLong) {
        std::error_code ec;
        fs::remove(incomplete, ec);
        throw Failed{DownloadFailure::kDamaged, "The file " + meta.file + " of " + repo_ +
                                                    " arrived longer than the hub said and was removed; choose the "
                                                    "model again to download it anew."};
      }
      if (response.code != CURLE_OK) throw networkFailure(session, response, true);
      // The next hop asks from the same `have`, as a redirect's body is not written.
      if (response.isRedirect() && hop < kMaxRedirects) {
        url = response.location;
        continue;
      }
      // 416 says that the range lies outside the server's file, so the partial one does not fit
      // it. With `have` at 0 no range was asked for, and the answer is an ordinary error.
      if (response.status == 416 && have > 0) return false;
      if (response.status != 200 && response.status != 206) throw httpFailure(response, meta.file);
      // Says that the answer was the file's content, not that it is complete; receiveBlob()
      // compares the length.
      return true;
    }
  }

  // What the body of the answer that just began is for: a 206 that continues at `have` or a 200
  // is the file's content, a 206 from elsewhere means starting over, anything else (a redirect,
  // an error page) is not the file.
  static Body decide(Session& session, std::uint64_t have) {
    long status = 0;
    curl_easy_getinfo(session.easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) return Body::kWrite;
    if (status != 206) return Body::kDiscard;
    const std::string range = session.inFlightHeader("content-range");  // bytes START-END/TOTAL
    const std::size_t dash = range.find('-');
    // From "bytes 1000-4999/5000" the four characters between offset 6 and the dash give 1000,
    // which must equal `have`. A missing or unreadable header gives nullopt, which equals no
    // offset and so means starting over.
    const auto start = range.starts_with("bytes ") && dash != std::string::npos
                           ? parseSize(std::string_view(range).substr(6, dash - 6))
                           : std::nullopt;
    return start == have ? Body::kWrite : Body::kRestart;
  }
  // A 200 carries the whole file from byte 0, whatever range was asked for.
  static bool startsOver(Session& session) {
    long status = 0;
    curl_easy_getinfo(session.easy(), CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

  // The disk filled up while writing. The partial file stays only when the rest would still fit,
  // for it is what filled the disk, and other programs need the space.
  Failed diskFull(const fs::path& incomplete, const FileMeta& meta, std::uint64_t have) const {
    const std::uint64_t rest = meta.size - std::min(have, meta.size);
    const std::string folder = settings_.cache.string();
    // With 60 of 100 MB fetched, 45 MB free keeps the partial file and 10 MB free removes it.
    // After a removal the message asks for the full size, for nothing is left to resume from.
    // Unknown free space counts as enough.
    if (freeSpace(incomplete.parent_path()) >= rest) {
      return {DownloadFailure::kDiskFull, "The disk holding " + folder + " ran out of space during the download of " +
                                              repo_ + "; the " + megabytes(have) +
                                              " already fetched are kept, and the download resumes when you choose the "
                                              "model again."};
    }
    std::error_code ec;
    fs::remove(incomplete, ec);
    return {DownloadFailure::kDiskFull, "The disk holding " + folder + " is full: the partial download of " + repo_ +
                                            " was removed to give the space back; free " + megabytes(meta.size) +
                                            " and choose the model again."};
  }

  static void truncate(const Fd& fd, const fs::path& path) {
    if (::ftruncate(fd.get(), 0) != 0) throw writeFailure(errno, path);
  }

  // Feeds the first `size` bytes of `path` to `sha`; a cancel stops it between megabytes.
  void hashFile(const fs::path& path, std::uint64_t size, Sha256& sha) const {
    // Opened separately because the descriptor used for appending is write-only.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw writeFailure(errno, path);
    std::vector<char> buffer(1 << 20);
    while (size > 0) {
      if (cancelled_.load()) throw cancelled();
      const ssize_t n = ::read(fd.get(), buffer.data(), std::min<std::uint64_t>(size, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means that the file is shorter than `size`. It sets no errno, so EIO stands
      // in; without this case the loop would not end.
      if (n <= 0) throw writeFailure(n < 0 ? errno : EIO, path);
      sha.update(std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(n))));
      size -= static_cast<std::uint64_t>(n);
    }
  }

  // Replaces `pointer` with a link to `target` at once: under a temporary name first, so that the
  // snapshot never holds a half-made or stale link.
  void link(const fs::path& pointer, const std::string& target) const {
    std::error_code ec;
    fs::create_directories(pointer.parent_path(), ec);
    // The process number keeps two programs that link the same file from using one temporary name.
    const fs::path temporary =
        pointer.parent_path() / ("." + pointer.filename().string() + "." + std::to_string(::getpid()) + ".link");
    // A leftover from an interrupted run with the same process number would make the symlink call
    // fail.
    fs::remove(temporary, ec);
    fs::create_symlink(target, temporary, ec);
    if (ec) throw writeFailure(ec.value(), pointer);
    // rename() replaces an existing link, a dangling one included, where creating a symlink under
    // the final name would fail.
    if (::rename(temporary.c_str(), pointer.c_str()) != 0) {
      const int error = errno;
      fs::remove(temporary, ec);
      throw writeFailure(error, pointer);
    }
  }

  // refs/REVISION names the commit, written last, under a temporary name first.
  void writeRef(const std::string& commit) const {
    // A commit hash needs no ref, for resolveRevision() returns it without reading the disk.
    if (revision_ == commit || isCommitHash(revision_)) return;
    const fs::path ref = paths_.ref(revision_);
    if (resolveRevision(paths_, revision_) == commit) return;
    std::error_code ec;
    fs::create_directories(ref.parent_path(), ec);
    const fs::path temporary = ref.parent_path() / ("." + ref.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << commit;
      out.close();
      // Checked after close(), which flushes the buffer, so that a write failing only then is
      // noticed. The stream gives no error number, hence EIO.
      if (!out) {
        fs::remove(temporary, ec);
        throw writeFailure(EIO, ref);
      }
    }
    if (::rename(temporary.c_str(), ref.c_str()) != 0) throw writeFailure(errno, ref);
  }

  const HubSettings settings_;
  const std::string repo_;
  const std::vector<std::string> files_;
  const std::string revision_;
  const ProgressHandler progressHandler_;
  DoneHandler done_;
  const RepoPaths paths_;
  // Atomic because cancel() sets it from the caller's side while the download's thread reads it.
  // The members above are const, apart from done_, which run() moves from.
  std::atomic<bool> cancelled_{false};
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace

std::unique_ptr<Download> Download::start(HubSettings settings, std::string repo, std::vector<std::string> files,
                                          ProgressHandler progress, DoneHandler done, std::string revision) {
  static std::once_flag curlReady;
  // curl's global setup has to come before the first handle is made, and call_once keeps two
  // downloads started at the same time from running it twice.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<HubDownload>(std::move(settings), std::move(repo), std::move(files), std::move(progress),
                                       std::move(done), std::move(revision));
}

}  // namespace mv::hub
