/*
 * Converts pasteboard items between the scenario's text form and the values the platform holds.
 * Both directions use kTypeNames, so a type printed by its short name reads back as the same
 * identifier. Parsing goes token by token: parsePair splits and checks one pair, and
 * parsePasteboardItems collects pairs until a bare | or the end of the arguments closes the item.
 * Malformed input ends in a ScenarioError that starts with the command's name.
 */
#include "platform/sim/pasteboard_items.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/sim/trace.h"

namespace mv::sim {

namespace {

struct TypeName {
  std::string_view name;
  std::string_view type;
};

constexpr std::array<TypeName, 4> kTypeNames = {{
    {"string", pasteboard_type::kString},
    {"png", pasteboard_type::kPNG},
    {"tiff", pasteboard_type::kTIFF},
    {"file-url", pasteboard_type::kFileURL},
}};

std::string formatType(std::string_view type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return std::string(t.name);
  }
  return Trace::quote(type);
}

std::string formatItem(const PasteboardItem& item) {
  std::string out;
  for (const std::string& type : item.types()) {
    Bytes data = item.dataForType(type);
    if (!data) continue;
    // The space depends on what has been written so far, so a type skipped for missing data leaves
    // no stray separator.
    if (!out.empty()) out += ' ';
    out += formatType(type) + '=' + Trace::quote(*data);
  }
  return out.empty() ? "(empty)" : out;
}

// The token as it was written, for messages.
std::string spell(const Token& token) {
  std::string out;
  for (const Token::Piece& p : token.pieces) out += p.quoted ? Trace::quote(p.text) : p.text;
  return out;
}

std::pair<std::string, std::string> parsePair(const Token& token, const std::string& command) {
  const auto& p = token.pieces;
  // string="Hello" arrives as the bare piece string= and the quoted piece Hello; dropping the last
  // character leaves the name string.
  if (p.size() == 2 && !p[0].quoted && p[1].quoted && p[0].text.size() > 1 && p[0].text.back() == '=') {
    std::string_view name = std::string_view(p[0].text).substr(0, p[0].text.size() - 1);
    auto known = std::find_if(kTypeNames.begin(), kTypeNames.end(), [&](const TypeName& t) { return t.name == name; });
    if (known == kTypeNames.end()) {
      throw ScenarioError(command + ": unknown type " + std::string(name) +
                          " (string, png, tiff, file-url, or a quoted type identifier)");
    }
    return {std::string(known->type), p[1].text};
  }
  // A quoted type has its = as a bare piece of its own, which makes three pieces.
  if (p.size() == 3 && p[0].quoted && !p[1].quoted && p[1].text == "=" && p[2].quoted) {
    if (p[0].text.empty()) throw ScenarioError(command + ": empty type identifier");
    return {p[0].text, p[2].text};
  }
  throw ScenarioError(command + ": expected TYPE=\"VALUE\" or |, not " + spell(token));
}

}  // namespace

std::string formatPasteboardItems(const std::vector<PasteboardItemRef>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (const PasteboardItemRef& item : items) {
    if (!out.empty()) out += " | ";
    out += formatItem(*item);
  }
  return out;
}

std::vector<StoredPasteboardItem> parsePasteboardItems(ArgReader& args) {
  const std::string& command = args.command();
  std::vector<StoredPasteboardItem> items;
  std::vector<std::pair<std::string, Bytes>> pairs;
  auto endItem = [&] {
    // Reached by a leading or trailing |, by two in a row, and by a command with no items at all.
    if (pairs.empty()) throw ScenarioError(command + ": an item needs at least one TYPE=\"VALUE\"");
    items.emplace_back(std::move(pairs));
    pairs.clear();
  };
  while (!args.atEnd()) {
    const Token& token = args.any("item");
    if (token.isBare() && token.text() == "|") {
      endItem();
      continue;
    }
    std::pair<std::string, std::string> parsed = parsePair(token, command);
    const std::string& type = parsed.first;
    // Compared after short names are resolved, so string and its full identifier in quotes count
    // as the same type.
    if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == type; })) {
      throw ScenarioError(command + ": type " + formatType(type) + " given twice in one item");
    }
    // type refers into parsed, so the move has to come after its last use.
    pairs.emplace_back(std::move(parsed.first), makeBytes(std::move(parsed.second)));
  }
  endItem();
  return items;
}

}  // namespace mv::sim
