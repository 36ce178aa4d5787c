#pragma once

#include <optional>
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

// The typed text of `words`:
// - Spoken marks: "comma", "period"/"full stop", "question mark", "exclamation mark"/"point",
//   "colon", "semicolon", "ellipsis" attach to the word before; "dash" is a spaced en dash
//   (" – "); "hyphen" joins its neighbours with "-"; "open quote"/"close quote" and
//   "open parenthesis"/"close parenthesis" (or "paren") hug what they enclose, with a straight
//   '"'; "new line" is "\n", "new paragraph" "\n\n". A mark phrase stays words when it belongs
//   to the sentence: after an article or determiner ("a trial period", "the colon") or before
//   "of" ("the period of"), unless a pause of at least kMarkPause seconds on both sides says it
//   was dictated as a mark.
// - Sentence case: the first word, and the first after . ? ! or a new paragraph; "i" and its
//   contractions; days and months (March, May and August only before a number).
// - Numbers: a cardinal of ten or more as digits ("three hundred and twelve" -> "312",
//   "two thousand twenty six" and "twenty twenty six" -> "2026", groups of three from 10,000),
//   any cardinal before "percent" ("5%") or "dollars" ("$5"); a cardinal below ten stays a word
//   otherwise.
// Words are matched without regard to case and keep the case they came in; an empty list
// gives "".
std::string formatSpoken(const std::vector<SpokenWord>& words);

// The same for a recognizer's hypothesis: words separated by spaces, no pauses known.
std::string formatSpoken(std::string_view words);

// The silence, in seconds, on both sides of a mark phrase that makes it a mark even where the
// context would keep it a word.
inline constexpr double kMarkPause = 0.35;

}  // namespace mv::linux_platform
