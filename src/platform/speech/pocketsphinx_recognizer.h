#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/speech/spoken_format.h"
#include "platform/speech.h"

namespace mv::linux_platform {

struct PocketsphinxOptions {
  // Where the distribution's models live, one folder per locale. Empty: pocketsphinx's own model
  // directory (found when the program was built), or Debian's standard one when that is gone.
  std::filesystem::path systemModelDir;
  // The user's own models, one folder per locale (see docs/dictation.md for the layout). Empty:
  // $XDG_DATA_HOME/murmurvane/models, or ~/.local/share/murmurvane/models.
  std::filesystem::path userModelDir;
  // The current locale's identifier, asked afresh at each defaultRecognizer(). Empty: from
  // LC_ALL, LC_MESSAGES or LANG.
  std::function<std::string()> currentLocale;
  // Locales whose models load in the background right away, besides the default one.
  std::vector<std::string> preload;
  // Loading a model means probing it (below) at once and making its decoder, about 90 MB, when
  // the first recognition comes, whose audio queues meanwhile (half a second on this model);
  // an idle agent does not need it. False: the decoder is made at once.
  bool decoderOnFirstUse = true;
  // A decoder is freed again after this long without a recognition, and made anew for the
  // next. Zero: kept to the end.
  std::chrono::seconds freeDecoderAfter{600};
  // Load every model in a child process first, so that a damaged model makes that locale
  // unavailable instead of taking the program down (the decoder library exits or crashes on
  // some damaged files). Costs one extra load per model.
  bool probeModels = true;
  // The probe program (murmurvane-model-probe). Empty: the installed one, ../libexec/murmurvane/
  // from the running executable's folder, else the one beside it (a build tree). Without one,
  // models load unprobed.
  std::filesystem::path probeProgram;
  // Decoder settings by pocketsphinx's own names and values ({"-lw", "8"}), each replacing the
  // library's default (or the model's own value) for that name. For measuring and tuning;
  // check them with checkDecoderSettings() first: a setting the decoder rejects makes every
  // model unusable.
  std::vector<std::pair<std::string, std::string>> decoderSettings;
};

// Empty when every setting names one of the decoder's options and its value reads as that
// option's type; else why not, in one sentence ("-lw needs a number, not \"high\"").
std::string checkDecoderSettings(const std::vector<std::pair<std::string, std::string>>& settings);

// Speech recognition with pocketsphinx. The supported locales are the model folders found at
// creation: the system's, then the user's (a user folder replaces a system one of the same
// locale). Each model is loaded once, on a worker thread of its own that also decodes, and
// serves one recognition at a time. The default locale's model starts loading at once.
std::unique_ptr<SpeechService> makePocketsphinxSpeechService(PocketsphinxOptions options = {});

// "en_us", "EN-us.UTF-8" → "en-US": language in lower case, a four-letter script in title case,
// a region in upper case; an encoding or modifier is dropped.
std::string canonicalLocaleIdentifier(std::string_view identifier);

// The text of a result when the request asks for punctuation. pocketsphinx gives lower-case
// words and no punctuation, and guessing sentence ends from a short dictation does more harm
// than good, so only what was said is written: for English, formatSpoken() (spoken marks,
// sentence case, numbers); for other languages, the first letter capitalised (ASCII letters
// only; other scripts stay as the model spells them).
std::string formatRecognizedText(std::string text, std::string_view localeIdentifier);

// A language model's view of words for formatSpoken(), read from an n-gram file (such as the
// en-us model's en-us.lm.bin); empty when the file cannot be read. Recognitions use their
// decoder's own model, with the mark words it lacks added; this one is for checking the
// formatter against a model.
WordOdds readLanguageModel(const std::filesystem::path& file);

// What the odds of a language model here say of a word the model does not know.
inline constexpr double kUnknownWordOdds = -99;

// One segment of the decoder's best path: a word or a filler, over frames first to last.
struct DecodedSegment {
  std::string word;
  int firstFrame;
  int lastFrame;
};

// The words of `hypothesis` with the silence around each, from its segments: fillers ("<s>",
// "<sil>", "[NOISE]"...) and gaps count as silence, "word(2)" (an alternative pronunciation) is
// "word", the first word's pause is from the utterance's start, the last's to its last
// segment. When the segments' words are not the hypothesis's, the hypothesis's words come
// without pauses.
std::vector<SpokenWord> spokenWords(std::string_view hypothesis, const std::vector<DecodedSegment>& segments,
                                    double secondsPerFrame);

}  // namespace mv::linux_platform
