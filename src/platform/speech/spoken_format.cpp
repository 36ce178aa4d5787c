#include "platform/speech/spoken_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace mv::linux_platform {
namespace {

// How a mark sits between its neighbours.
enum class Fit {
  Attach,      // no space before: , . ? ! : ; ... and the closing quote and parenthesis
  Open,        // space before, none after: the opening quote and parenthesis
  Spaced,      // a space on both sides: the dash
  Join,        // no space on either side: the hyphen
  Break,       // a line break; no space on either side
};

struct Mark {
  std::array<std::string_view, 2> spoken;  // one or two words; the second empty for one
  std::string_view text;
  Fit fit;
  bool endsSentence;
};

// Longer phrases before the ones they start with, so "exclamation point" is not "exclamation".
// The dash is a spaced en dash: ASCII has none ("-" is the hyphen's), and with spaces the words
// on either side stay words of their own to select and correct. Quotes are the straight '"' the
// keyboard types, which terminals and code editors take as it is, unlike curly ones.
constexpr std::array kMarks = {
    Mark{{"question", "mark"}, "?", Fit::Attach, true},
    Mark{{"exclamation", "mark"}, "!", Fit::Attach, true},
    Mark{{"exclamation", "point"}, "!", Fit::Attach, true},
    Mark{{"full", "stop"}, ".", Fit::Attach, true},
    Mark{{"period", ""}, ".", Fit::Attach, true},
    Mark{{"comma", ""}, ",", Fit::Attach, false},
    Mark{{"colon", ""}, ":", Fit::Attach, false},
    Mark{{"semicolon", ""}, ";", Fit::Attach, false},
    Mark{{"semi", "colon"}, ";", Fit::Attach, false},
    Mark{{"ellipsis", ""}, "...", Fit::Attach, false},
    Mark{{"dash", ""}, "\xE2\x80\x93", Fit::Spaced, false},
    Mark{{"hyphen", ""}, "-", Fit::Join, false},
    Mark{{"open", "quote"}, "\"", Fit::Open, false},
    Mark{{"close", "quote"}, "\"", Fit::Attach, false},
    Mark{{"end", "quote"}, "\"", Fit::Attach, false},
    Mark{{"open", "parenthesis"}, "(", Fit::Open, false},
    Mark{{"open", "paren"}, "(", Fit::Open, false},
    Mark{{"close", "parenthesis"}, ")", Fit::Attach, false},
    Mark{{"close", "paren"}, ")", Fit::Attach, false},
    Mark{{"new", "line"}, "\n", Fit::Break, false},
    Mark{{"new", "paragraph"}, "\n\n", Fit::Break, true},
};

// Words after which a mark phrase is a noun of the sentence: "a period", "the colon",
// "this new line", "every comma".
// "one" is not among them: "one comma two" is dictated counting more often than a noun.
constexpr std::array<std::string_view, 21> kDeterminers = {
    "a",    "an", "the",  "this", "that", "these", "those", "each",  "every", "any",    "no",
    "some", "my", "your", "his",  "her",  "its",   "our",   "their", "per",   "another"};

constexpr std::array<std::string_view, 10> kUnits = {"zero", "one", "two",   "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
constexpr std::array<std::string_view, 10> kTeens = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty",  "forty",  "fifty",
                                                   "sixty",  "seventy", "eighty", "ninety"};

constexpr std::array<std::string_view, 7> kDays = {"monday", "tuesday",  "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};
// Months that are also common words are capitalised only before a number ("may 5").
constexpr std::array<std::string_view, 9> kMonths = {"january", "february", "april",   "june",    "july",
                                                     "september", "october",  "november", "december"};
constexpr std::array<std::string_view, 3> kMonthsAlsoWords = {"march", "may", "august"};

template <size_t N>
std::optional<size_t> indexIn(const std::array<std::string_view, N>& list, std::string_view word) {
  auto it = std::find(list.begin(), list.end(), word);
  if (it == list.end()) return std::nullopt;
  return static_cast<size_t>(it - list.begin());
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What the formatter writes, before spacing and case.
struct Token {
  std::string text;            // as heard for a word, so a recognizer's own capitals stay
  std::string lowered;         // a word's text for matching
  const Mark* mark = nullptr;  // null for a word
  bool number = false;         // digits written for a spoken number
};

// How much likelier, in log10, `odds` finds the sentence with the phrase lowered[i, i + length)
// than without it: the phrase and the two words after it against those two words right after
// `said`; "</s>" after the last word unless the words go on. The words around a mark dictated
// into a sentence rarely follow one another through the mark's words, so a mark scores far
// below a phrase that reads as part of the sentence.
double fit(const WordOdds& odds, const std::vector<std::string>& said, const std::vector<std::string>& lowered,
           size_t i, size_t length, bool goesOn) {
  const size_t end = lowered.size() + (goesOn ? 0 : 1);
  auto score = [&](std::vector<std::string> context, size_t from) {
    double total = 0;
    for (size_t k = from, next = 0; k < end && next < 2; ++k) {
      const std::string word = k < lowered.size() ? lowered[k] : "</s>";
      if (k >= i + length) ++next;
      size_t start = context.size() > 2 ? context.size() - 2 : 0;
      total += odds(std::span<const std::string>(context).subspan(start), word);
      context.push_back(word);
    }
    return total;
  };
  // A trigram model looks two words back, no further.
  std::vector<std::string> context;
  if (said.size() < 2) context.push_back("<s>");
  context.insert(context.end(), said.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(said.size(), 2)), said.end());
  return score(context, i) - score(context, i + length);
}

// The mark phrase that starts at words[i], if it is one here, and how many words it takes.
// `said` holds the words of the sentence so far that stayed words.
std::optional<std::pair<const Mark*, size_t>> markAt(const std::vector<SpokenWord>& words,
                                                     const std::vector<std::string>& lowered, size_t i,
                                                     const std::vector<std::string>& said, const WordOdds& odds,
                                                     bool goesOn) {
  for (const Mark& mark : kMarks) {
    size_t length = mark.spoken[1].empty() ? 1 : 2;
    if (i + length > lowered.size()) continue;
    if (lowered[i] != mark.spoken[0] || (length == 2 && lowered[i + 1] != mark.spoken[1])) continue;
    // A pause on both sides is the speaker's intent; without one the neighbours decide.
    const std::optional<double>& before = words[i].pauseBefore;
    const std::optional<double>& after = words[i + length - 1].pauseAfter;
    bool paused = before && after && *before >= kMarkPause && *after >= kMarkPause;
    if (paused) return std::pair{&mark, length};
    bool afterDeterminer = i > 0 && indexIn(kDeterminers, lowered[i - 1]).has_value();
    bool beforeOf = i + length < lowered.size() && lowered[i + length] == "of";
    if (afterDeterminer || beforeOf) return std::nullopt;
    const bool atEnd = !goesOn && i + length == lowered.size();
    if (odds && fit(odds, said, lowered, i, length, goesOn) >= (atEnd ? kMarkFitAtEnd : kMarkFit)) return std::nullopt;
    return std::pair{&mark, length};
  }
  return std::nullopt;
}

// The longest cardinal that starts at lowered[i]: its value and how many words it takes. "and"
// belongs to it only after "hundred" or a larger scale and before more of the number ("three
// hundred and twelve"); a unit, teen or ten after a complete last two digits ends it ("twenty
// five six" is 25, then 6), and so does a scale no smaller than the one before it.
struct Cardinal {
  uint64_t value;
  size_t length;
};

std::optional<Cardinal> cardinalAt(const std::vector<std::string>& lowered, size_t i) {
  uint64_t total = 0;  // completed thousands, millions...
  uint64_t group = 0;  // below the next scale word
  uint64_t lastScale = UINT64_MAX;
  bool any = false;
  bool groupHasHundred = false;
  int smallPart = 0;  // 0: none yet in this group's last two digits; 1: tens; 2: closed
  bool afterScale = false;
  // Where the number could last have ended: a scale word that cannot follow ends the number
  // there, so "two thousand three thousand" is 2000 and 3000, not 2003 and "thousand".
  std::optional<Cardinal> cut;
  size_t j = i;
  size_t end = i;
  auto scaleDoesNotFit = [&]() -> std::optional<Cardinal> {
    if (cut && cut->length < end - i) return cut;
    return std::nullopt;
  };
  while (j < lowered.size()) {
    const std::string& w = lowered[j];
    if (w == "and" && afterScale && j + 1 < lowered.size() &&
        (indexIn(kUnits, lowered[j + 1]) || indexIn(kTeens, lowered[j + 1]) || indexIn(kTens, lowered[j + 1]))) {
      cut = Cardinal{total + group, j - i};
      ++j;
      afterScale = false;
      continue;
    }
    if (auto u = indexIn(kUnits, w)) {
      if (smallPart == 2 || (*u == 0 && any)) break;
      group += *u;
      smallPart = 2;
    } else if (auto t = indexIn(kTeens, w)) {
      if (smallPart != 0) break;
      group += 10 + *t;
      smallPart = 2;
    } else if (auto t = indexIn(kTens, w)) {
      if (smallPart != 0) break;
      group += 20 + 10 * *t;
      smallPart = 1;
    } else if (w == "hundred" || w == "thousand" || w == "million" || w == "billion") {
      if (w == "hundred") {
        if (group == 0) break;
        if (groupHasHundred || group >= 100) {
          if (auto earlier = scaleDoesNotFit()) return earlier;
          break;
        }
        group *= 100;
        groupHasHundred = true;
      } else {
        uint64_t scale = w == "thousand" ? 1000 : w == "million" ? 1000000 : 1000000000;
        if (group == 0) break;
        if (scale >= lastScale) {
          if (auto earlier = scaleDoesNotFit()) return earlier;
          break;
        }
        total += group * scale;
        group = 0;
        groupHasHundred = false;
        lastScale = scale;
      }
      smallPart = 0;
      afterScale = true;
      ++j;
      end = j;
      cut = Cardinal{total + group, end - i};
      continue;
    } else {
      break;
    }
    any = true;
    afterScale = false;
    ++j;
    end = j;
  }
  if (!any) return std::nullopt;
  return Cardinal{total + group, end - i};
}

// Digits, with a comma between groups of three from 10,000 (years and four-digit numbers stay
// ungrouped, as most style guides write them).
std::string digits(uint64_t value) {
  std::string plain = std::to_string(value);
  if (value < 10000) return plain;
  std::string out;
  for (size_t k = 0; k < plain.size(); ++k) {
    if (k > 0 && (plain.size() - k) % 3 == 0) out += ',';
    out += plain[k];
  }
  return out;
}

// A year said in two halves, "nineteen eighty four" or "twenty twenty six": a century of 18,
// 19 or 20 said as one word, then a number from 10 to 99 that no unit follows. Other pairs stay
// two numbers ("forty forty"), and so do the halves of a clock time ("eleven fifteen").
std::optional<Cardinal> yearAt(const std::vector<std::string>& lowered, size_t i, Cardinal century) {
  if (century.length != 1 || century.value < 18 || century.value > 20) return std::nullopt;
  auto rest = cardinalAt(lowered, i + 1);
  if (!rest || rest->value < 10 || rest->value > 99) return std::nullopt;
  size_t next = i + 1 + rest->length;
  if (next < lowered.size() && (lowered[next] == "percent" || lowered[next] == "per" ||
                                lowered[next] == "dollars" || lowered[next] == "dollar"))
    return std::nullopt;
  return Cardinal{century.value * 100 + rest->value, 1 + rest->length};
}

// A clock time that starts at lowered[i]: an hour, minutes ("thirty", "forty five", "oh five")
// and the half of the day ("a m" or "am", "p m" or "pm"). Without the half of the day it needs
// minutes and "at" before it, since "nine thirty" alone is as often two counts.
struct ClockTime {
  std::string text;
  size_t length;
};

std::optional<ClockTime> clockAt(const std::vector<std::string>& lowered, size_t i) {
  auto hour = cardinalAt(lowered, i);
  if (!hour || hour->value < 1 || hour->value > 23) return std::nullopt;
  size_t j = i + hour->length;
  std::string minutes;
  if (j + 1 < lowered.size() && lowered[j] == "oh") {
    if (auto unit = indexIn(kUnits, lowered[j + 1]); unit && *unit > 0) {
      minutes = "0" + std::to_string(*unit);
      j += 2;
    }
  } else if (auto m = cardinalAt(lowered, j); m && m->value >= 10 && m->value <= 59) {
    minutes = std::to_string(m->value);
    j += m->length;
  }
  std::string_view half;
  auto is = [&](size_t k, std::string_view word) { return k < lowered.size() && lowered[k] == word; };
  if (is(j, "am") || (is(j, "a") && is(j + 1, "m"))) half = " a.m.";
  if (is(j, "pm") || (is(j, "p") && is(j + 1, "m"))) half = " p.m.";
  if (!half.empty()) {
    if (hour->value > 12) return std::nullopt;
    j += lowered[j].size() == 2 ? 1 : 2;
  } else {
    bool afterAt = i > 0 && lowered[i - 1] == "at";
    bool money = is(j, "dollars") || is(j, "percent") || is(j, "per");
    if (!afterAt || minutes.empty() || money) return std::nullopt;
  }
  std::string text = std::to_string(hour->value);
  if (!minutes.empty()) text += ":" + minutes;
  return ClockTime{text + std::string(half), j - i};
}

std::vector<Token> tokens(const std::vector<SpokenWord>& words, const WordOdds& odds, bool goesOn) {
  std::vector<std::string> lowered;
  lowered.reserve(words.size());
  for (const SpokenWord& w : words) lowered.push_back(lower(w.text));

  std::vector<Token> out;
  std::vector<std::string> said;  // the current sentence's words, for the language model
  size_t i = 0;
  while (i < lowered.size()) {
    if (auto mark = markAt(words, lowered, i, said, odds, goesOn)) {
      out.push_back(Token{std::string(mark->first->text), {}, mark->first, false});
      if (mark->first->endsSentence) said.clear();
      i += mark->second;
      continue;
    }
    size_t start = i;
    if (auto time = clockAt(lowered, i)) {
      out.push_back(Token{time->text, {}, nullptr, true});
      i += time->length;
    } else if (auto number = cardinalAt(lowered, i)) {
      if (auto year = yearAt(lowered, i, *number)) number = year;
      size_t next = i + number->length;
      std::string_view unit = next < lowered.size() ? std::string_view(lowered[next]) : std::string_view();
      bool perCent = unit == "per" && next + 1 < lowered.size() && lowered[next + 1] == "cent";
      if (unit == "percent" || perCent) {
        out.push_back(Token{digits(number->value) + "%", {}, nullptr, true});
        i = next + (perCent ? 2 : 1);
      } else if (unit == "dollars" || (unit == "dollar" && number->value == 1)) {
        out.push_back(Token{"$" + digits(number->value), {}, nullptr, true});
        i = next + 1;
      } else if (number->value >= 10) {
        out.push_back(Token{digits(number->value), {}, nullptr, true});
        i = next;
      }
    }
    if (i == start) {
      out.push_back(Token{words[i].text, lowered[i], nullptr, false});
      ++i;
    }
    said.insert(said.end(), lowered.begin() + static_cast<std::ptrdiff_t>(start),
                lowered.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return out;
}

void capitalise(std::string& word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
}

// The number of words, from list[k], of a name in englishProperNouns(); 0 for none.
size_t properNounAt(const std::vector<Token>& list, size_t k) {
  static const std::span<const std::string_view> names = englishProperNouns();
  constexpr size_t kLongest = 3;  // "salt lake city"
  std::string joined;
  size_t found = 0;
  for (size_t n = 1; n <= kLongest && k + n <= list.size(); ++n) {
    const Token& t = list[k + n - 1];
    if (t.mark || t.number) break;
    if (n > 1) joined += ' ';
    joined += t.lowered;
    if (std::binary_search(names.begin(), names.end(), std::string_view(joined))) found = n;
  }
  return found;
}

// Proper case a word has wherever it stands: "I", "I'm", days, months and names.
void properCase(std::vector<Token>& list) {
  for (size_t k = 0; k < list.size(); ++k) {
    if (size_t n = properNounAt(list, k)) {
      for (size_t m = k; m < k + n; ++m) capitalise(list[m].text);
      k += n - 1;
      continue;
    }
    Token& t = list[k];
    if (t.mark || t.number) continue;
    const std::string& w = t.lowered;
    bool beforeNumber = k + 1 < list.size() && list[k + 1].number;
    if (w == "i" || w.starts_with("i'") || indexIn(kDays, w) || indexIn(kMonths, w) ||
        (beforeNumber && indexIn(kMonthsAlsoWords, w)))
      capitalise(t.text);
  }
}

}  // namespace

std::span<const std::array<std::string_view, 2>> spokenMarkPhrases() {
  static const auto phrases = [] {
    std::array<std::array<std::string_view, 2>, kMarks.size()> out{};
    for (size_t k = 0; k < kMarks.size(); ++k) out[k] = kMarks[k].spoken;
    return out;
  }();
  return phrases;
}

std::string formatSpoken(const std::vector<SpokenWord>& words, const WordOdds& odds, bool goesOn) {
  std::vector<Token> list = tokens(words, odds, goesOn);
  properCase(list);

  std::string out;
  bool sentenceStart = true;
  bool spaceNext = false;  // whether a word here needs a space before it
  for (const Token& t : list) {
    if (!t.mark) {
      std::string word = t.text;
      if (sentenceStart) capitalise(word);
      sentenceStart = false;
      if (spaceNext) out += ' ';
      out += word;
      spaceNext = true;
      continue;
    }
    const Mark& m = *t.mark;
    switch (m.fit) {
      case Fit::Attach:
        // "9 a.m." and "..." end a sentence with their own period.
        if (m.text != "." || !out.ends_with('.')) out += m.text;
        spaceNext = true;
        break;
      case Fit::Open:
        if (spaceNext) out += ' ';
        out += m.text;
        spaceNext = false;
        break;
      case Fit::Spaced:
        if (spaceNext) out += ' ';
        out += m.text;
        spaceNext = true;
        break;
      case Fit::Join:
      case Fit::Break:
        out += m.text;
        spaceNext = false;
        break;
    }
    if (m.endsSentence) sentenceStart = true;
  }
  return out;
}

std::string formatSpoken(std::string_view words) {
  std::vector<SpokenWord> list;
  size_t at = 0;
  while (at < words.size()) {
    size_t start = words.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    size_t stop = std::min(words.find_first_of(" \t\n", start), words.size());
    list.push_back(SpokenWord{std::string(words.substr(start, stop - start)), std::nullopt, std::nullopt});
    at = stop;
  }
  return formatSpoken(list);
}

}  // namespace mv::linux_platform
