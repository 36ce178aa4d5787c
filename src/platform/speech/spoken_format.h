#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// English dictation as a recognizer hears it (bare lower-case words, punctuation spoken as
// words) turned into text as a user would have typed it. Pure and platform-free: no recognizer,
// no toolkit, the standard library only.
namespace mv::linux_platform {

// One recognized word, with what the recognizer can tell about how it was said. The pauses are
// the silence before and after the word, in seconds; unknown when absent.
struct SpokenWord {
  std::string text;
  std::optional<double> pauseBefore;
  std::optional<double> pauseAfter;
};

// A language model's view of a word where it stands: the log10 probability of `word` after
// `history`, the sentence's words before it, oldest first, "<s>" the first. "</s>" as `word`
// is the end of the sentence.
using WordOdds = std::function<double(std::span<const std::string> history, const std::string& word)>;

// The typed text of `words`:
// - Spoken marks: "comma", "period"/"full stop", "question mark", "exclamation mark"/"point",
//   "colon", "semicolon", "ellipsis" attach to the word before; "dash" is a spaced en dash
//   (" – "); "hyphen" joins its neighbours with "-"; "open quote"/"close quote" and
//   "open parenthesis"/"close parenthesis" (or "paren") hug what they enclose, with a straight
//   '"'; "new line" is "\n", "new paragraph" "\n\n". A mark phrase stays words when it belongs
//   to the sentence: after an article or determiner ("a trial period", "the colon"), before
//   "of" ("the period of"), or, with `odds`, where the model finds the sentence no less than
//   kMarkFit (kMarkFitAtEnd at the end) likely with the phrase's words than without them ("put
//   a comma after it"); unless a pause of at least kMarkPause seconds on both sides says it was
//   dictated as a mark.
// - Sentence case: the first word, and the first after . ? ! or a new paragraph; "i" and its
//   contractions; days and months (March, May and August only before a number); the names of
//   englishProperNouns().
// - Numbers: a cardinal of ten or more as digits ("three hundred and twelve" -> "312",
//   "two thousand twenty six" and "twenty twenty six" -> "2026", groups of three from 10,000),
//   any cardinal before "percent" ("5%") or "dollars" ("$5"); a cardinal below ten stays a word
//   otherwise. A clock time is written "9:30" after "at" ("at nine thirty", "at ten oh five"),
//   and with "a.m."/"p.m." before "a m"/"am" or "p m"/"pm" ("seven p m" -> "7 p.m.").
// Words are matched without regard to case and keep the case they came in; an empty list
// gives "".
// `goesOn` says the words are a hypothesis that speech may still add to, so their end is not
// the end of the sentence for the language model.
std::string formatSpoken(const std::vector<SpokenWord>& words, const WordOdds& odds = {}, bool goesOn = false);

// The same for a recognizer's hypothesis: words separated by spaces, no pauses known.
std::string formatSpoken(std::string_view words);

// The silence, in seconds, on both sides of a mark phrase that makes it a mark even where the
// context would keep it a word.
inline constexpr double kMarkPause = 0.35;

// How much less likely, in log10, a sentence may read with a mark phrase's words than without
// them for the phrase still to be words of it. Over the en-us model, phrases used as words
// score from -3.5 up ("this is a comma"), dictated marks -4.5 and below ("call me period").
inline constexpr double kMarkFit = -4.0;

// The same for a phrase that ends the words of a final result. A sentence rarely ends in one
// of these words as a noun, while "period" and "question mark" end most dictated ones: there
// the phrases used as words score from -2.2 up ("the trial period"), dictated marks -3.3 and
// below ("next week period").
inline constexpr double kMarkFitAtEnd = -2.75;

// The phrases the formatter takes as marks, one or two words each (the second empty for one).
std::span<const std::array<std::string_view, 2>> spokenMarkPhrases();

// The names the formatter capitalises wherever they stand, lower case, a space between the
// words of one name ("new york"): common first names, places, nationalities, languages and
// holidays that are not also common words ("Will", "China" and "Turkey" are not among them).
// Sorted.
std::span<const std::string_view> englishProperNouns();

}  // namespace mv::linux_platform
