// The first dictation of a new decoder against a warm one: for each recording a new service,
// whose model loads while the first dictation's audio waits for it (as at the agent's start, or
// after the model was freed for idleness), then the same recording again on the same, now warm,
// recognizer. Both at the pace of speech, in 1024-frame buffers, as the audio thread delivers
// them. Driven by bench/speech/first_dictation.sh, which makes the recordings.
//
// Input (standard input or the file named first): one recording a line, tab-separated:
//   WAV-path  label  reference-text
// Output: one line a recording, tab-separated: label, then for the fresh and the warm dictation
// release -> text in ms and word errors, the reference's words, and 1 when both gave the same
// text. With --table, reads such lines and prints the table instead.
// Options: --fast (no pacing); --model, --model-folder and --locale choose the recognizer
// (engines.h).

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dictate.h"
#include "engines.h"
#include "wav_file.h"

namespace {

using namespace mv;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

size_t errorsOf(const std::string& reference, const std::string& text) {
  return testing_support::wordErrors(testing_support::words(reference), testing_support::words(text));
}

int table(std::istream& in) {
  struct Label {
    std::vector<double> fresh, warm;
    size_t freshErrors = 0, warmErrors = 0, words = 0, same = 0, runs = 0;
  };
  std::map<std::string, Label> labels;
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    std::string label;
    double freshMs = 0, warmMs = 0;
    size_t freshErrors = 0, warmErrors = 0, words = 0, same = 0;
    if (!std::getline(fields, label, '\t') || !(fields >> freshMs >> freshErrors >> warmMs >> warmErrors >> words >> same))
      continue;
    Label& l = labels[label];
    l.fresh.push_back(freshMs);
    l.warm.push_back(warmMs);
    l.freshErrors += freshErrors;
    l.warmErrors += warmErrors;
    l.words += words;
    l.same += same;
    ++l.runs;
  }
  auto percent = [](size_t errors, size_t words) {
    return words ? 100.0 * static_cast<double>(errors) / static_cast<double>(words) : 0.0;
  };
  std::printf("| recordings | runs | release → text, first / warm (median) | WER first / warm | same text |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& [name, l] : labels) {
    std::printf("| %s | %zu | %.0f / %.0f ms | %.1f / %.1f %% | %zu of %zu |\n", name.c_str(), l.runs, median(l.fresh),
                median(l.warm), percent(l.freshErrors, l.words), percent(l.warmErrors, l.words), l.same, l.runs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool paced = true;
  bool summarize = false;
  std::string input;
  EngineChoice engine;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fast") {
      paced = false;
    } else if (arg == "--table") {
      summarize = true;
    } else if (engine.read(arg)) {
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "first_dictation: unknown option %s\n", arg.c_str());
      return 2;
    } else {
      input = arg;
    }
  }
  std::ifstream file;
  if (!input.empty()) {
    file.open(input);
    if (!file) {
      std::fprintf(stderr, "first_dictation: cannot read %s\n", input.c_str());
      return 2;
    }
  }
  std::istream& in = input.empty() ? std::cin : file;
  if (summarize) return table(in);

  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    std::string path, label, reference;
    if (!std::getline(fields, path, '\t') || !std::getline(fields, label, '\t') || !std::getline(fields, reference)) {
      continue;
    }
    const auto wav = testing_support::readWav(path);
    if (!wav || wav->channels != 1) {
      std::fprintf(stderr, "first_dictation: %s is no mono WAV file\n", path.c_str());
      return 1;
    }
    std::string error;
    std::unique_ptr<SpeechService> service = makeService(engine, /*decoderOnFirstUse=*/true, {}, error);
    if (!service) {
      std::fprintf(stderr, "first_dictation: %s\n", error.c_str());
      return 1;
    }
    std::shared_ptr<SpeechRecognizer> recognizer = service->recognizer(engine.locale);
    if (!recognizer) {
      std::fprintf(stderr, "first_dictation: no recognizer for %s\n", engine.locale.c_str());
      return 1;
    }
    const Dictated fresh = dictate(*service, *recognizer, *wav, /*punctuation=*/false, paced);
    const Dictated warm = dictate(*service, *recognizer, *wav, /*punctuation=*/false, paced);
    std::printf("%s\t%.1f\t%zu\t%.1f\t%zu\t%zu\t%d\n", label.c_str(), fresh.latencyMs, errorsOf(reference, fresh.text),
                warm.latencyMs, errorsOf(reference, warm.text), testing_support::words(reference).size(),
                testing_support::words(fresh.text) == testing_support::words(warm.text) ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}
