#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace mv::sim {

class Trace;

// The general pasteboard: a list of items and a change count that starts at 0 and moves on by
// one at every replacement of the content, whoever makes it. What the program writes is
// printed (`pasteboard clear`, `pasteboard write ITEMS`); what other applications do is not.
//
// Like a real one, the items it hands out read their data from the content they came from:
// once that content is replaced, they still list their types but give no data. Whatever must
// outlive the content has to be copied while it is current.
class SimPasteboard final : public Pasteboard {
 public:
  explicit SimPasteboard(Trace& trace);
  ~SimPasteboard() override;
  SimPasteboard(const SimPasteboard&) = delete;
  SimPasteboard& operator=(const SimPasteboard&) = delete;

  int64_t changeCount() override { return changeCount_; }
  // The union of the items' types in first-seen order; empty, never null, when empty.
  std::optional<std::vector<std::string>> types() override;
  std::optional<std::vector<PasteboardItemRef>> items() override;
  int64_t clearContents() override;
  // Adds an item holding `text` as plain text to the current content.
  bool setString(std::string_view text) override;
  // Adds copies of the items' readable data to the current content.
  bool writeObjects(const std::vector<PasteboardItemRef>& items) override;
  // One entry per item with a file URL whose data is a path or a local file:// URL, in item
  // order; null when there is none.
  std::optional<std::vector<FileURL>> fileURLs() override;
  // The data of the first item offering `type`.
  std::optional<std::string> stringForType(std::string_view type) override;
  std::optional<std::string> availableType(const std::vector<std::string_view>& types) override;

  // Another application replaces the content, or empties it.
  void replace(std::vector<StoredPasteboardItem> items);
  void clearByOther();

  // One dump line per item, or (none). The caller prints the line that heads the dump.
  void dumpPasteboard(Trace& trace) const;

 private:
  struct Content;
  class Item;

  void startNewContent();

  Trace& trace_;
  int64_t changeCount_ = 0;
  std::shared_ptr<Content> content_;
};

// A pasteboard file URL's data, read as the system reads it: an absolute path, or a file:// URL
// with an empty or `localhost` host whose path is percent-decoded. Null for anything else.
std::optional<FileURL> parseFileURL(std::string_view data);

}  // namespace mv::sim
