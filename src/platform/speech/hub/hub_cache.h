#pragma once

// The hub cache's names and layout, without any I/O beyond reading the folders: what the
// downloader writes and what findSnapshot() reads agree through these alone.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mv::hub::hub_internal {

// "models--ORG--NAME" for "ORG/NAME" (and "models--NAME" for a name without an organisation).
std::string repoFolderName(std::string_view repo);

// A repository's name: one or two non-empty parts that are neither "." nor "..".
bool isValidRepo(std::string_view repo);
// A file's name inside a repository: relative, '/'-separated, no empty, "." or ".." part.
bool isValidFileName(std::string_view file);

// An ETag header's value as the blob's name: without a leading W/ and the quotes around it.
std::string normalizeEtag(std::string_view header);
// 64 hex digits: the ETag of a file the hub stores by its SHA-256.
bool isSha256Hex(std::string_view text);
// 40 hex digits: a git commit.
bool isCommitHash(std::string_view text);

// The target of a snapshot's link for `file` to blobs/`etag`, relative to the link's folder
// ("../../blobs/E" for "config.json", one more "../" for each folder in the file's name).
std::string blobLinkTarget(std::string_view file, std::string_view etag);

struct RepoPaths {
  std::filesystem::path folder;  // CACHE/models--ORG--NAME
  std::filesystem::path blob(std::string_view etag) const { return folder / "blobs" / std::string(etag); }
  std::filesystem::path incomplete(std::string_view etag) const {
    return folder / "blobs" / (std::string(etag) + ".incomplete");
  }
  std::filesystem::path snapshot(std::string_view commit) const { return folder / "snapshots" / std::string(commit); }
  std::filesystem::path ref(std::string_view revision) const { return folder / "refs" / std::string(revision); }
};
RepoPaths repoPaths(const std::filesystem::path& cache, std::string_view repo);
// CACHE/.locks/models--ORG--NAME/ETAG.lock, the lock the hub's own client takes around a blob.
std::filesystem::path blobLock(const std::filesystem::path& cache, std::string_view repo, std::string_view etag);

// The commit refs/`revision` names, or `revision` itself when it is a commit hash.
std::optional<std::string> resolveRevision(const RepoPaths& paths, std::string_view revision);
// Whether every one of `files` is a regular file (following links) in `snapshot`.
bool snapshotHolds(const std::filesystem::path& snapshot, std::span<const std::string> files);

}  // namespace mv::hub::hub_internal
