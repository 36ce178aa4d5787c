/*
 * Maps repository, file, revision and ETag text to the folder and link names of the cache. The
 * functions keep no state, and the path builders take their text as it comes, so a caller checks
 * names with isValidRepo() and isValidFileName() first. Reading back goes from resolveRevision(),
 * which turns a revision into a commit, to snapshotHolds(), which tests that commit's folder.
 */
#include "platform/speech/hub/hub_cache.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mv::hub::hub_internal {

namespace fs = std::filesystem;

namespace {

bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool isPlainPart(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// Stops at the first part `ok` rejects. Empty parts are passed on too: "a//b" gives "a", "" and
// "b", and an empty text gives one empty part, so isPlainPart() refuses both.
template <typename F>
bool allParts(std::string_view text, F&& ok) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (!ok(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string repoFolderName(std::string_view repo) {
  std::string name = "models";
  allParts(repo, [&](std::string_view part) {
    name += "--";
    name += part;
    return true;
  });
  return name;
}

bool isValidRepo(std::string_view repo) {
  return std::count(repo.begin(), repo.end(), '/') <= 1 && repo.find('\0') == std::string_view::npos &&
         allParts(repo, isPlainPart);
}

bool isValidFileName(std::string_view file) {
  return file.find('\0') == std::string_view::npos && allParts(file, isPlainPart);
}

std::string normalizeEtag(std::string_view header) {
  while (!header.empty() && std::isspace(static_cast<unsigned char>(header.front()))) header.remove_prefix(1);
  while (!header.empty() && std::isspace(static_cast<unsigned char>(header.back()))) header.remove_suffix(1);
  if (header.starts_with("W/")) header.remove_prefix(2);
  // The size check keeps a lone quote from counting as both ends. W/"abc" has become "abc" with
  // its quotes by now and leaves as abc.
  if (header.size() >= 2 && header.front() == '"' && header.back() == '"') header = header.substr(1, header.size() - 2);
  return std::string(header);
}

bool isSha256Hex(std::string_view text) { return isHex(text, 64); }
bool isCommitHash(std::string_view text) { return isHex(text, 40); }

std::string blobLinkTarget(std::string_view file, std::string_view etag) {
  // Up from the link's folder past each folder of the file's name, the commit and snapshots/.
  const auto folders = static_cast<std::size_t>(std::count(file.begin(), file.end(), '/'));
  std::string target;
  // For "onnx/model.bin" folders is 1, so three steps up: past onnx, the commit and snapshots.
  for (std::size_t i = 0; i < folders + 2; ++i) target += "../";
  target += "blobs/";
  target += etag;
  return target;
}

RepoPaths repoPaths(const fs::path& cache, std::string_view repo) { return {cache / repoFolderName(repo)}; }

fs::path blobLock(const fs::path& cache, std::string_view repo, std::string_view etag) {
  return cache / ".locks" / repoFolderName(repo) / (std::string(etag) + ".lock");
}

std::optional<std::string> resolveRevision(const RepoPaths& paths, std::string_view revision) {
  if (isCommitHash(revision)) return std::string(revision);
  if (!isValidFileName(revision)) return std::nullopt;
  std::ifstream in(paths.ref(revision));
  std::string commit(std::istreambuf_iterator<char>(in), {});
  while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
  // A missing ref file reads as empty text and is refused here. A slash is refused because the
  // commit becomes a single folder name.
  if (!isValidFileName(commit) || commit.find('/') != std::string::npos) return std::nullopt;
  return commit;
}

bool snapshotHolds(const fs::path& snapshot, std::span<const std::string> files) {
  std::error_code ec;
  // An empty list counts as held, a dangling link as missing.
  return std::all_of(files.begin(), files.end(), [&](const std::string& file) {
    return isValidFileName(file) && fs::is_regular_file(snapshot / file, ec);
  });
}

}  // namespace mv::hub::hub_internal
