/*
 * Turns one line of scenario text into a command with an optional time and its arguments, then
 * lets a command read those arguments in order. parseLine has tokenize split the text and takes a
 * leading bare number as the time. An ArgReader then walks the argument tokens with a single
 * position that moves forward only. Its typed readers all take their token through any, and finish
 * refuses what is left over. Bad input is reported by throwing ScenarioError.
 */
#include "platform/sim/scenario_parser.h"

#include "platform/sim/trace.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace mv::sim {

namespace {

// std::getline leaves the carriage return of a CRLF line ending in place; counting it as space
// keeps it out of the last token.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads a quoted string starting at s[i] == '"'; leaves i after the closing quote.
std::string readQuoted(std::string_view s, size_t& i) {
  std::string out;
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape, so it ends in the unterminated
    // string error.
    if (i >= s.size()) break;
    char e = s[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: throw ScenarioError(std::string("unknown escape \\") + e);
    }
  }
  throw ScenarioError("unterminated string");
}

// A # begins a comment even right after a word, so abc#def gives the token abc. Inside quotes it
// is text, because readQuoted has already consumed it.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] == '#') break;
    Token token;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '#') {
      if (s[i] == '"') {
        token.pieces.push_back({true, readQuoted(s, i)});
        continue;
      }
      size_t start = i;
      while (i < s.size() && !isSpace(s[i]) && s[i] != '"' && s[i] != '#') ++i;
      token.pieces.push_back({false, std::string(s.substr(start, i - start))});
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

// Accepts 5, -1.5, .5 and 1. but refuses a lone sign or dot, a second dot, and exponents such as
// 1e5.
bool looksLikeNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < t.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(t[i]))) {
      ++digits;
    } else if (t[i] == '.' && dots == 0) {
      ++dots;
    } else {
      return false;
    }
  }
  return digits > 0;
}

double parseNumber(std::string_view text) {
  if (!looksLikeNumber(text)) throw ScenarioError("not a number: " + std::string(text));
  // strtod would also take hex, exponents, inf or just the valid start of a longer text, so the
  // check above decides first. The copy supplies the terminating null that a string_view need not
  // have.
  return std::strtod(std::string(text).c_str(), nullptr);
}

int64_t parseTime(std::string_view text) {
  if (!looksLikeNumber(text) || text[0] == '-' || text[0] == '+') {
    throw ScenarioError("not a time: " + std::string(text));
  }
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  // Nine digits keep the result within int64_t: 999999999 seconds is just under 10^18 nanoseconds.
  // Leading zeros count towards the nine.
  if (whole.size() > 9) throw ScenarioError("time too large: " + std::string(text));
  int64_t seconds = 0;
  if (!whole.empty()) std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  int64_t nanos = 0;
  // Pads or cuts the fraction to nine digits: 1.5 gives 500000000 here and 1500000000 in all.
  // Digits past the ninth are dropped without rounding.
  for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < frac.size() ? frac[k] - '0' : 0);
  return seconds * 1000000000 + nanos;
}

std::optional<ScenarioLine> parseLine(std::string_view text, int number) {
  std::vector<Token> tokens = tokenize(text);
  if (tokens.empty()) return std::nullopt;
  ScenarioLine line;
  line.number = number;
  size_t first = 0;
  // A signed number counts as an attempt at a time too, and parseTime then refuses it.
  if (tokens[0].isBare() && looksLikeNumber(tokens[0].text())) {
    line.time = parseTime(tokens[0].text());
    first = 1;
    if (tokens.size() < 2) throw ScenarioError("a time with no command");
  }
  if (!tokens[first].isBare()) throw ScenarioError("a command must be a bare word");
  line.command = tokens[first].text();
  line.args.assign(tokens.begin() + static_cast<std::ptrdiff_t>(first) + 1, tokens.end());
  return line;
}

// Past the end, at() throws std::out_of_range, which is not a ScenarioError, so callers test atEnd
// first.
const Token& ArgReader::peek() const { return args_.at(next_); }

const Token& ArgReader::any(const char* what) {
  if (atEnd()) throw ScenarioError(command_ + ": missing " + what);
  return args_[next_++];
}

double ArgReader::number(const char* what) {
  const Token& t = any(what);
  if (!t.isBare()) throw ScenarioError(command_ + ": " + what + " must be a number");
  try {
    return parseNumber(t.text());
  } catch (const ScenarioError&) {
    throw ScenarioError(command_ + ": " + what + " must be a number, not " + t.text());
  }
}

int64_t ArgReader::integer(const char* what, int64_t min, int64_t max) {
  const Token& t = any(what);
  int64_t value = 0;
  const std::string& s = t.text();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end test refuses trailing text, as in 5x or 1.5, and ec reports a value too large for
  // int64_t. A leading + fails as well, since from_chars does not take one.
  if (!t.isBare() || ec != std::errc() || end != s.data() + s.size() || value < min || value > max) {
    throw ScenarioError(command_ + ": " + what + " must be a whole number from " + std::to_string(min) + " to " +
                        std::to_string(max));
  }
  return value;
}

std::string ArgReader::word(const char* what) {
  const Token& t = any(what);
  if (!t.isBare()) throw ScenarioError(command_ + ": " + what + " must be a bare word");
  return t.text();
}

std::string ArgReader::string(const char* what) {
  const Token& t = any(what);
  if (!t.isString()) throw ScenarioError(command_ + ": " + what + " must be a quoted string");
  return t.text();
}

bool ArgReader::accept(std::string_view w) {
  if (atEnd() || !peek().isBare() || peek().text() != w) return false;
  ++next_;
  return true;
}

std::optional<std::string> ArgReader::option(std::string_view name) {
  if (atEnd() || !peek().isBare()) return std::nullopt;
  const std::string& t = peek().text();
  // With the name clicks, clicks=2 gives 2 and clicks= gives an empty string. The length is tested
  // first so that the position of the = lies inside the text.
  if (t.size() <= name.size() || t.compare(0, name.size(), name) != 0 || t[name.size()] != '=') return std::nullopt;
  ++next_;
  return t.substr(name.size() + 1);
}

void ArgReader::finish() {
  // Quoted, so that a string argument with a line break still makes a one-line message.
  if (!atEnd()) throw ScenarioError(command_ + ": unexpected " + Trace::quote(peek().text()));
}

}  // namespace mv::sim
