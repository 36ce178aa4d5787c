/*
 * Builds the hub settings from environment variables and finds a model already on disk. Each
 * variable is read through a lookup function passed in, so the same parsing runs on the real
 * environment or on a substitute. The search takes its cache folder from those settings, tries the
 * snapshot the revision resolves to, and scans the repository's other snapshots only when that one
 * is missing or incomplete.
 */
#include "platform/speech/hub/model_hub.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "platform/speech/hub/hub_cache.h"

namespace mv::hub {

namespace fs = std::filesystem;
using namespace hub_internal;

namespace {

// A variable's value, or empty when it is unset or empty.
std::string value(const HubSettings::Environment& variable, const char* name) {
  // Constructing a std::string from null is undefined, hence the test.
  const char* text = variable(name);
  return text ? std::string(text) : std::string();
}

fs::path expandHome(const std::string& path, const HubSettings::Environment& variable) {
  // The rest must be relative, or the path join would drop HOME: "~/models" leaves "models". The
  // min keeps substr in range for a bare "~", whose size is 1. "~name/x" passes through unchanged.
  if (path == "~" || path.starts_with("~/")) return fs::path(value(variable, "HOME")) / path.substr(std::min<std::size_t>(2, path.size()));
  return path;
}

bool isTrue(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

// Whole positive seconds, else `fallback`.
std::chrono::seconds seconds(const std::string& text, std::chrono::seconds fallback) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring the parse to reach the end rejects "10s"; a number too large for long long sets ec.
  // Both give the fallback, as do "0" and "-5".
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return fallback;
  return std::chrono::seconds(n);
}

}  // namespace

HubSettings HubSettings::fromEnvironment() {
  return fromEnvironment([](const char* name) { return std::getenv(name); });
}

HubSettings HubSettings::fromEnvironment(const Environment& variable) {
  HubSettings settings;
  if (std::string endpoint = value(variable, "HF_ENDPOINT"); !endpoint.empty()) {
    while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
    settings.endpoint = endpoint;
  }
  // `cache` stays in scope in the else branches, so the next one can reuse it for the older name.
  if (std::string cache = value(variable, "HF_HUB_CACHE"); !cache.empty()) {
    settings.cache = expandHome(cache, variable);
  } else if (cache = value(variable, "HUGGINGFACE_HUB_CACHE"); !cache.empty()) {
    settings.cache = expandHome(cache, variable);
  } else if (std::string home = value(variable, "HF_HOME"); !home.empty()) {
    settings.cache = expandHome(home, variable) / "hub";
  } else if (std::string xdg = value(variable, "XDG_CACHE_HOME"); !xdg.empty()) {
    settings.cache = expandHome(xdg, variable) / "huggingface/hub";
  } else {
    settings.cache = fs::path(value(variable, "HOME")) / ".cache/huggingface/hub";
  }
  settings.offline = isTrue(value(variable, "HF_HUB_OFFLINE"));
  settings.token = value(variable, "HF_TOKEN");
  // The default already in `settings` is the fallback, so an unset or malformed value leaves it as
  // it was.
  settings.metadataTimeout = seconds(value(variable, "HF_HUB_ETAG_TIMEOUT"), settings.metadataTimeout);
  settings.stallTimeout = seconds(value(variable, "HF_HUB_DOWNLOAD_TIMEOUT"), settings.stallTimeout);
  return settings;
}

std::optional<fs::path> findSnapshot(const HubSettings& settings, std::string_view repo,
                                     std::span<const std::string> files, std::string_view revision) {
  // Names are checked before any path is built from them.
  if (!isValidRepo(repo) || !std::all_of(files.begin(), files.end(), [](const std::string& f) { return isValidFileName(f); })) {
    return std::nullopt;
  }
  const RepoPaths paths = repoPaths(settings.cache, repo);
  if (const auto commit = resolveRevision(paths, revision)) {
    // An incomplete snapshot does not end the search; it falls through to the scan below.
    if (fs::path snapshot = paths.snapshot(*commit); snapshotHolds(snapshot, files)) return snapshot;
  }
  std::optional<fs::path> newest;
  fs::file_time_type newestTime{};
  std::error_code ec;
  // With `ec`, a missing snapshots folder yields an empty range instead of an exception, and the
  // result is empty.
  for (const fs::directory_entry& entry : fs::directory_iterator(paths.folder / "snapshots", ec)) {
    if (!entry.is_directory(ec) || !snapshotHolds(entry.path(), files)) continue;
    // This is the snapshot folder's own modification time, not that of the files in it.
    const fs::file_time_type time = entry.last_write_time(ec);
    // Ties go to the greater name, so that the choice is the same on every run.
    if (!newest || time > newestTime || (time == newestTime && entry.path() > *newest)) {
      newest = entry.path();
      newestTime = time;
    }
  }
  return newest;
}

}  // namespace mv::hub
