#include "platform/speech/marks_model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <sphinxbase/logmath.h>

#include "platform/speech/spoken_format.h"

namespace mv::linux_platform::speech_internal {

namespace {

// A general language model rarely sees "comma" or "new paragraph" written out, so the decoder
// hears "coming" for "comma". Interpolated with it at kMarksWeight (a share of the probability,
// as the decoder weighs it against the sound), a small model of the spoken marks makes them as
// easy to hear as an ordinary word: each one-word mark as likely as another, and the second
// word of a pair ("paragraph" of "new paragraph") after the first. The pairs' words alone are
// ordinary words the general model knows well ("new", "end", "line"): boosted alone, the
// decoder hears them in every "a" and "and". The formatter still asks the general model alone. Over bench/speech/plain.tsv and phrases.tsv, 0.05 loses a tenth of the
// dictated marks, 0.2 keeps them and reads plain speech as well as the general model alone.
constexpr double kMarksWeight = 0.2;

std::string marksModelText() {
  std::set<std::string> marks{"<s>", "</s>"};
  std::set<std::string> ordinary;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& phrase : spokenMarkPhrases()) {
    if (phrase[1].empty()) {
      marks.insert(std::string(phrase[0]));
    } else {
      ordinary.insert(std::string(phrase[0]));
      ordinary.insert(std::string(phrase[1]));
      pairs.emplace_back(phrase[0], phrase[1]);
    }
  }
  for (const std::string& w : marks) ordinary.erase(w);
  char mark[32];
  std::snprintf(mark, sizeof mark, "%.4f", std::log10(1.0 / static_cast<double>(marks.size())));
  std::string text = "\\data\\\nngram 1=" + std::to_string(marks.size() + ordinary.size()) +
                     "\nngram 2=" + std::to_string(pairs.size()) + "\n\n\\1-grams:\n";
  for (const std::string& w : marks) text += std::string(mark) + " " + w + " 0.0000\n";
  for (const std::string& w : ordinary) text += "-6.0000 " + w + " 0.0000\n";
  text += "\n\\2-grams:\n";
  for (const auto& [first, second] : pairs) text += "-0.3010 " + first + " " + second + "\n";
  text += "\n\\end\\\n";
  return text;
}

// Reads the marks' model through a memory file: the library reads models from paths only.
// With the decoder's configuration, so that the model gets the decoder's language weight and
// word insertion penalty, as the general model got them at its load: the set mixes its models'
// scores as they are, and a model read without them scores every word as if its probability
// were its lw-th root (one in a million as one in eight, at lw 6.5), so that the marks' words
// outweighed the words of any sentence ("we need mark coffee").
ngram_model_t* readMarksModel(cmd_ln_t* config, logmath_t* logmath) {
  int fd = ::memfd_create("murmurvane-marks", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  const std::string text = marksModelText();
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ngram_model_t* model = nullptr;
  if (written) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    model = ngram_model_read(config, path.c_str(), NGRAM_ARPA, logmath);
  }
  ::close(fd);
  return model;
}

}  // namespace

void addMarkWords(ps_decoder_t* decoder) {
  for (size_t k = 0; k < std::size(kMarkWords); ++k) {
    const auto& [word, phones] = kMarkWords[k];
    ps_add_word(decoder, word, phones, k + 1 == std::size(kMarkWords));
  }
}

ngram_model_t* addMarksModel(ps_decoder_t* decoder) {
  // The library's name for the search it makes from -lm; asking it for the current search's
  // name instead leaks in the library.
  ngram_model_t* set = ps_get_lm(decoder, "_default");
  if (!set) return nullptr;
  ngram_model_t* general = ngram_model_set_lookup(set, "default");
  cmd_ln_t* config = ps_get_config(decoder);
  if (ngram_model_t* marks = readMarksModel(config, ps_get_logmath(decoder))) {
    ngram_model_set_add(set, marks, "marks", 1.0f, TRUE);
    // The weights multiply the models' weighted scores, probabilities raised to the language
    // weight: raised to it too, they mix the probabilities in the proportion meant (a weight
    // of 0.01 given as it is would count as about 0.5).
    const double lw = cmd_ln_float32_r(config, "-lw");
    const char* names[] = {"default", "marks"};
    const float32 weights[] = {static_cast<float32>(std::pow(1.0 - kMarksWeight, lw)),
                               static_cast<float32>(std::pow(kMarksWeight, lw))};
    ngram_model_set_interp(set, names, weights);
  }
  return general;
}

}  // namespace mv::linux_platform::speech_internal
