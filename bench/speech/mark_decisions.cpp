// How often the English formatter takes a mark phrase the wrong way: as a mark where the words
// belong to the sentence ("a trial period of two weeks"), or as words where they were dictated
// as a mark ("send it to me period"). Runs bench/speech/marks.tsv as the recognizer heard it,
// once with the context words alone and once with the en-us language model's view as well,
// and prints a table and every phrase that came out wrong.
//
//   mark_decisions [marks.tsv] [language-model]

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech/pocketsphinx_recognizer.h"
#include "platform/speech/spoken_format.h"

namespace {

using namespace mv::linux_platform;

struct Phrase {
  std::string heard, typed;
};

// "\n" in the file stands for a line break.
std::string unescape(std::string text) {
  for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
  return text;
}

// The marks of a typed text, longest first so "..." is one and not three.
std::vector<std::string_view> marksOf(std::string_view text) {
  static constexpr std::string_view kMarks[] = {"...", "\n\n", "\n", ",", ".",  "?", "!",
                                                ":",   ";",    "(",  ")", "\"", "\xE2\x80\x93", "-"};
  std::vector<std::string_view> found;
  for (size_t at = 0; at < text.size();) {
    bool matched = false;
    for (std::string_view mark : kMarks) {
      if (text.substr(at).starts_with(mark)) {
        found.push_back(mark);
        at += mark.size();
        matched = true;
        break;
      }
    }
    if (!matched) ++at;
  }
  return found;
}

struct Tally {
  int phrases = 0, exact = 0, falseMarks = 0, missedMarks = 0, markPhrases = 0, wordPhrases = 0;
  int wrongMarkPhrases = 0, wrongWordPhrases = 0;
};

// Marks made that the typed text lacks, and marks it has that were not made.
std::pair<int, int> difference(std::vector<std::string_view> made, std::vector<std::string_view> wanted) {
  int extra = 0;
  for (std::string_view mark : made) {
    auto it = std::find(wanted.begin(), wanted.end(), mark);
    if (it == wanted.end()) {
      ++extra;
    } else {
      wanted.erase(it);
    }
  }
  return {extra, static_cast<int>(wanted.size())};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "bench/speech/marks.tsv";
#ifdef MURMURVANE_POCKETSPHINX_MODELDIR
  const std::string model = argc > 2 ? argv[2] : MURMURVANE_POCKETSPHINX_MODELDIR "/en-us/en-us.lm.bin";
#else
  if (argc < 3) {
    std::cerr << "name the language model file\n";
    return 2;
  }
  const std::string model = argv[2];
#endif
  std::ifstream in(file);
  if (!in) {
    std::cerr << "cannot read " << file << "\n";
    return 2;
  }
  std::vector<Phrase> phrases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    phrases.push_back({line.substr(0, tab), unescape(line.substr(tab + 1))});
  }
  WordOdds odds = readLanguageModel(model);
  if (!odds) {
    std::cerr << "cannot read the language model " << model << "\n";
    return 2;
  }

  struct Way {
    const char* name;
    WordOdds odds;
  };
  const Way ways[] = {{"context words only", {}}, {"context words and the language model", odds}};
  std::printf("| decided by | phrases exact | marks wrongly made | marks missed | mark phrases taken as words | word phrases taken as marks |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::string wrong;
  for (const Way& way : ways) {
    Tally t;
    for (const Phrase& p : phrases) {
      std::string made = formatSpoken(spokenWords(p.heard, {}, 0.01), way.odds);
      auto [extra, missed] = difference(marksOf(made), marksOf(p.typed));
      bool dictatesMarks = !marksOf(p.typed).empty();
      ++t.phrases;
      (dictatesMarks ? t.markPhrases : t.wordPhrases)++;
      if (made == p.typed) ++t.exact;
      t.falseMarks += extra;
      t.missedMarks += missed;
      if (dictatesMarks && missed > 0) ++t.wrongMarkPhrases;
      if (!dictatesMarks && extra > 0) ++t.wrongWordPhrases;
      if (made != p.typed) wrong += std::string("  [") + way.name + "] " + p.heard + " -> " + made + "\n";
    }
    std::printf("| %s | %d / %d | %d | %d | %d / %d | %d / %d |\n", way.name, t.exact, t.phrases, t.falseMarks,
                t.missedMarks, t.wrongMarkPhrases, t.markPhrases, t.wrongWordPhrases, t.wordPhrases);
  }
  if (!wrong.empty()) std::printf("\nWrong:\n%s", wrong.c_str());
  return 0;
}
