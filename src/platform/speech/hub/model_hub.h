#pragma once

// Models from a model hub, kept the way the hub's own client keeps them, so that a model
// another program downloaded is found and used, and one downloaded here serves the others:
//   CACHE/models--ORG--NAME/blobs/ETAG               the files' contents
//   CACHE/models--ORG--NAME/snapshots/COMMIT/FILE    links to those blobs
//   CACHE/models--ORG--NAME/refs/main                the commit that main named
// A download goes to blobs/ETAG.incomplete first and is linked into the snapshot only once it
// is whole and, for a file the hub gives a SHA-256 for, checked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv::hub {

struct HubSettings {
  std::string endpoint = "https://huggingface.co";
  std::filesystem::path cache;  // the hub cache folder
  bool offline = false;         // nothing is fetched; only what is on disk is used
  // Sent as a bearer token to the endpoint's own scheme, host and port only, never to a host it
  // redirects to, and never written anywhere.
  std::string token;
  // How long the metadata of a file (its commit, ETag and size) may take to arrive.
  std::chrono::seconds metadataTimeout{10};
  // How long a download may go without a byte (and a connection may take) before it fails.
  std::chrono::seconds stallTimeout{30};

  // HF_ENDPOINT (a trailing slash dropped); HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE (its older
  // name), else HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub,
  // a leading ~/ being the home folder; HF_HUB_OFFLINE (1, true, yes or on, in any case);
  // HF_TOKEN; HF_HUB_ETAG_TIMEOUT and HF_HUB_DOWNLOAD_TIMEOUT in whole seconds, for the two
  // timeouts. An empty variable counts as unset.
  static HubSettings fromEnvironment();
  // The same from `variable`, which answers a name with its value or null.
  using Environment = std::function<const char*(const char*)>;
  static HubSettings fromEnvironment(const Environment& variable);
};

// The folder of a snapshot of `repo` ("openai/whisper-base") that holds every one of `files`:
// the one refs/`revision` names (or `revision` itself when it is a commit hash), else the newest
// complete snapshot. A file counts when it is a regular file, following links: a dangling link
// does not. Empty when there is none, or when a name could leave the repository's folder.
std::optional<std::filesystem::path> findSnapshot(const HubSettings& settings, std::string_view repo,
                                                  std::span<const std::string> files,
                                                  std::string_view revision = "main");

struct DownloadProgress {
  std::uint64_t done = 0;   // bytes on disk of all the files, the resumed part included
  std::uint64_t total = 0;  // zero until the sizes are known
};

enum class DownloadFailure {
  kNone,
  kCancelled,
  kOffline,    // HF_HUB_OFFLINE is set
  kNoNetwork,  // the hub cannot be reached
  kRefused,    // the hub refused or does not have the model or a file
  kDiskFull,
  kDamaged,    // a file's contents do not match its checksum or size
  kOther,
};

struct DownloadResult {
  DownloadFailure failure = DownloadFailure::kNone;
  std::filesystem::path snapshot;  // on success
  std::string message;             // on failure: one sentence a user can act on
};

// One model's download, on a thread of its own. Files already in the snapshot are skipped,
// a file left incomplete resumes where it stopped. When the snapshot refs/`revision` names holds
// every file already, nothing is asked of the hub; offline, any complete snapshot will do. The
// cache's lock on each blob (CACHE/.locks/...) is the one the hub's own client takes.
class Download {
 public:
  using ProgressHandler = std::function<void(const DownloadProgress&)>;
  using DoneHandler = std::function<void(const DownloadResult&)>;

  // `progress` is called on the download's thread, at most ten times a second; `done` once,
  // last, on that thread too.
  static std::unique_ptr<Download> start(HubSettings settings, std::string repo, std::vector<std::string> files,
                                         ProgressHandler progress, DoneHandler done, std::string revision = "main");
  // Cancels and waits for the thread; from the done handler itself it only lets the thread end.
  virtual ~Download() = default;

  // The done handler follows with kCancelled; what was fetched is kept for a resume.
  virtual void cancel() = 0;
};

}  // namespace mv::hub
