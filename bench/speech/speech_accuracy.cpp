// Accuracy and latency of a recognizer as dictation uses it: each recording goes
// through a request that asks for punctuation, in 1024-frame buffers (as the audio thread
// delivers them) at real-time pace or as fast as possible, and endAudio() follows. Driven by
// bench/speech/run.sh, which speaks the phrases, makes the noisy and level-changed copies, runs
// one driver per condition and voice, and then this program's report over all of them.
//
//   speech_accuracy [--pace=realtime|fast] [--decoder NAME=VALUE]... [ENGINE] [--stats=FILE] LIST
//       > RESULTS
//   speech_accuracy --report RESULTS...
//   speech_accuracy --summary RESULTS...
//   speech_accuracy --engines        (the recognizers this build has: pocketsphinx, whisper)
//
// ENGINE: --model, --model-folder and --locale (engines.h); pocketsphinx in en-US by default.
// LIST, one recording a line, tab-separated: condition, voice, WAV path, spoken words, expected
// text, and optionally the batch decoder's words for it. RESULTS, one line a recording:
// condition, voice, expected text, our text, endAudio() → final result in ms, batch decoder's
// text formatted as ours is, seconds of audio. In both, a line break inside a text is written
// \n. --stats writes what the run cost, one "name<TAB>value" a line: load_ms (the model's
// load), audio_s and decode_ms (the recordings' length, and endAudio() → final summed: at fast
// pace the whole decoding), rss_peak_kb and pss_peak_kb (the peak resident and proportional
// set sizes, the latter sampled after each recording).
//
// The report: per condition and voice, and over all, the word error rate, the share of texts
// exactly as expected (a sentence end at the very end of either text aside), release → text
// median and p95, and the marks missed and the marks where the expected text has none. --summary prints the same per condition, tab-separated, for
// compare.sh: condition, phrases, WER %, exact %, median ms, p95 ms, decoding time / audio time.
// The word error rate counts the typed text's words, lower case (Latin letters with accents
// too), marks not counted as words, and numbers as the expected text writes them ("ten" and
// "10" alike, digits from ten on): a recognizer that writes its own punctuation, case and digits
// is scored on its words, as one whose text the formatter wrote. Exits 2 on bad input.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/speech/pocketsphinx_recognizer.h"
#include "platform/speech/spoken_format.h"
#include "dictate.h"
#include "engines.h"
#include "proc_status.h"
#include "wav_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mv;
using testing_support::Wav;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding


int decode(const std::string& pace, const std::vector<std::pair<std::string, std::string>>& settings,
           const EngineChoice& engine, const std::string& statsPath, const std::string& listPath) {
  if (pace != "realtime" && pace != "fast") {
    std::cerr << "--pace is realtime or fast, not \"" << pace << "\"\n";
    return 2;
  }
  if (std::string why = linux_platform::checkDecoderSettings(settings); !why.empty()) {
    std::cerr << "--decoder: " << why << "\n";
    return 2;
  }
  std::ifstream list(listPath);
  if (!list) {
    std::cerr << "cannot read " << listPath << "\n";
    return 2;
  }
  struct Item {
    std::vector<std::string> fields;
    Wav wav;
  };
  std::vector<Item> items;
  std::string line;
  for (int number = 1; std::getline(list, line); ++number) {
    if (line.empty()) continue;
    auto fields = split(line, '\t');
    if (fields.size() < 5) {
      std::cerr << listPath << ":" << number << ": expected condition, voice, WAV, spoken and expected text\n";
      return 2;
    }
    fields.resize(6);
    auto wav = testing_support::readWav(fields[2]);
    if (!wav || wav->samples.empty()) {
      std::cerr << "cannot read the WAV file " << fields[2] << "\n";
      return 2;
    }
    items.push_back(Item{std::move(fields), std::move(*wav)});
  }

  // The model is loaded (pocketsphinx's probed and its decoder made) before the first phrase,
  // so that no phrase waits for it; what that costs goes to standard error and the stats.
  const long rssBefore = statusKb("VmRSS:");
  const Clock::time_point loadStart = Clock::now();
  std::string error;
  auto service = makeService(engine, /*decoderOnFirstUse=*/false, settings, error);
  if (!service) {
    std::cerr << error << "\n";
    return 2;
  }
  auto recognizer = service->recognizer(engine.locale);
  if (!waitForModel(recognizer.get())) {
    std::cerr << "the " << engine.model << " model for " << engine.locale << " is not available\n";
    return 1;
  }
  const double loadMs = ms(Clock::now() - loadStart);
  std::fprintf(stderr, "%s loaded in %.0f ms; resident memory %.0f MB before, %.0f MB with it\n", engine.model.c_str(),
               loadMs, static_cast<double>(rssBefore) / 1024, static_cast<double>(statusKb("VmRSS:")) / 1024);
  double audioSeconds = 0, decodeMs = 0;
  long pssPeak = pssKb();
  for (const Item& item : items) {
    Dictated run = dictate(*service, *recognizer, item.wav, /*punctuation=*/true, pace == "realtime");
    const std::string batch = item.fields[5].empty() ? "" : linux_platform::formatRecognizedText(item.fields[5], "en-US");
    std::printf("%s\t%s\t%s\t%s\t%.1f\t%s\t%.3f\n", item.fields[0].c_str(), item.fields[1].c_str(),
                item.fields[4].c_str(), escape(run.text).c_str(), run.latencyMs, escape(batch).c_str(), item.wav.seconds());
    std::fflush(stdout);
    audioSeconds += item.wav.seconds();
    decodeMs += run.latencyMs;
    pssPeak = std::max(pssPeak, pssKb());
  }
  if (!statsPath.empty()) {
    std::ofstream stats(statsPath);
    stats << "load_ms\t" << loadMs << "\naudio_s\t" << audioSeconds << "\ndecode_ms\t" << decodeMs
          << "\nrss_peak_kb\t" << statusKb("VmHWM:") << "\npss_peak_kb\t" << pssPeak << "\n";
    if (!stats) {
      std::cerr << "cannot write " << statsPath << "\n";
      return 2;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Scoring

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The words of a typed text, lower case: split at spaces, line breaks, hyphens and dashes, with
// the marks around each word taken off (other languages' too: "¿", "«"). "$5", "20%", "9:30"
// and "2,000" are words.
std::vector<std::string> typedWords(const std::string& text) {
  // The en dash, the Spanish opening marks, the French quotes and the ellipsis character.
  static const std::string_view kApart[] = {"\xE2\x80\x93", "\xC2\xBF", "\xC2\xA1", "\xC2\xAB", "\xC2\xBB", "\xE2\x80\xA6"};
  std::string spaced;
  for (size_t i = 0; i < text.size(); ++i) {
    auto apart = std::find_if(std::begin(kApart), std::end(kApart),
                              [&](std::string_view mark) { return text.compare(i, mark.size(), mark) == 0; });
    if (apart != std::end(kApart)) {
      spaced += ' ';
      i += apart->size() - 1;
    } else {
      spaced += text[i] == '-' || text[i] == '\n' ? ' ' : text[i];
    }
  }
  std::vector<std::string> words;
  for (std::string word : testing_support::words(spaced)) {
    const char* kMarks = ",.?!:;\"()";
    size_t first = word.find_first_not_of(kMarks);
    if (first == std::string::npos) continue;
    word = word.substr(first, word.find_last_not_of(kMarks) - first + 1);
    // "À" to "Þ" (but "×") in UTF-8, lower case: a sentence's first word in German or French.
    for (size_t i = 0; i + 1 < word.size(); ++i) {
      const auto next = static_cast<unsigned char>(word[i + 1]);
      if (static_cast<unsigned char>(word[i]) == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97)
        word[i + 1] = static_cast<char>(next + 0x20);
    }
    // "2,000" and "2000" alike.
    for (size_t i = 1; i + 1 < word.size(); ++i) {
      if (word[i] == ',' && isDigit(word[i - 1]) && isDigit(word[i + 1])) word.erase(i--, 1);
    }
    words.push_back(word);
  }
  return words;
}

// The words as scored: typedWords(), with numbers as the formatter writes them, whoever wrote
// them: spelled from ten on as digits ("twenty five" as "25"), digits below ten spelled ("5" as
// "five"), so that a recognizer that writes "10" where the formatter does is not charged for it.
std::vector<std::string> scoredWords(const std::string& text) {
  static const std::set<std::string> kNumberWords = {
      "zero",     "one",     "two",     "three",     "four",     "five",    "six",     "seven",
      "eight",    "nine",    "ten",     "eleven",    "twelve",   "thirteen", "fourteen", "fifteen",
      "sixteen",  "seventeen", "eighteen", "nineteen", "twenty", "thirty",  "forty",   "fifty",
      "sixty",    "seventy", "eighty",  "ninety",    "hundred",  "thousand", "million"};
  static const char* kDigits[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  std::vector<std::string> in = typedWords(text), out;
  for (size_t i = 0; i < in.size();) {
    if (in[i].size() == 1 && isDigit(in[i][0])) {
      out.emplace_back(kDigits[in[i][0] - '0']);
      ++i;
      continue;
    }
    if (!kNumberWords.count(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    // A run of number words, "and" inside it ("three hundred and twelve"), as the formatter
    // writes it.
    std::string run = in[i++];
    while (i < in.size() && (kNumberWords.count(in[i]) ||
                             (in[i] == "and" && i + 1 < in.size() && kNumberWords.count(in[i + 1])))) {
      run += " " + in[i++];
    }
    for (const std::string& word : testing_support::words(linux_platform::formatSpoken(run))) out.push_back(word);
  }
  return out;
}

// How many of each mark a text has. A period, comma or colon between digits is part of a
// number; "..." is one ellipsis; two line breaks are one paragraph break.
std::map<std::string, int> marks(const std::string& text) {
  static const std::string kDash = "\xE2\x80\x93";
  std::map<std::string, int> count;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool betweenDigits = i > 0 && i + 1 < text.size() && isDigit(text[i - 1]) && isDigit(text[i + 1]);
    if (text.compare(i, 3, "...") == 0) {
      ++count["..."];
      i += 2;
    } else if (text.compare(i, 2, "\n\n") == 0) {
      ++count["paragraph"];
      ++i;
    } else if (c == '\n') {
      ++count["line"];
    } else if (text.compare(i, kDash.size(), kDash) == 0) {
      ++count["dash"];
      i += kDash.size() - 1;
    } else if ((c == '.' || c == ',' || c == ':') && betweenDigits) {
      continue;
    } else if (std::string_view(",.?!:;\"()-").find(c) != std::string_view::npos) {
      ++count[std::string(1, c)];
    }
  }
  return count;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The typed texts match, but for a sentence end that one has and the other not: the expected
// texts leave it out where the formatter does not guess it, a model writes it.
bool sameSentence(const std::string& expected, const std::string& output) {
  auto bare = [](std::string_view t) {
    if (!t.empty() && (t.back() == '.' || t.back() == '?' || t.back() == '!')) t.remove_suffix(1);
    return t;
  };
  return bare(expected) == bare(output);
}

struct Tally {
  size_t phrases = 0, exact = 0, errors = 0, words = 0;
  int expectedMarks = 0, missedMarks = 0, extraMarks = 0;
  std::vector<double> latency;
  double audioSeconds = 0;

  void add(const std::string& expected, const std::string& output, double latencyMs, double seconds = 0) {
    ++phrases;
    audioSeconds += seconds;
    exact += sameSentence(expected, output);
    const auto reference = scoredWords(expected);
    errors += testing_support::wordErrors(reference, scoredWords(output));
    words += reference.size();
    auto want = marks(expected), got = marks(output);
    for (const auto& [mark, n] : want) {
      expectedMarks += n;
      missedMarks += std::max(0, n - got[mark]);
    }
    for (const auto& [mark, n] : got) extraMarks += std::max(0, n - want[mark]);
    if (latencyMs >= 0) latency.push_back(latencyMs);
  }
  void add(const Tally& other) {
    phrases += other.phrases;
    exact += other.exact;
    errors += other.errors;
    words += other.words;
    expectedMarks += other.expectedMarks;
    missedMarks += other.missedMarks;
    extraMarks += other.extraMarks;
    latency.insert(latency.end(), other.latency.begin(), other.latency.end());
    audioSeconds += other.audioSeconds;
  }
  // Decoding time over audio time; at fast pace, endAudio() → final is the whole decoding.
  double realTimeFactor() const {
    double decodeMs = 0;
    for (double l : latency) decodeMs += l;
    return audioSeconds > 0 ? decodeMs / 1000 / audioSeconds : 0;
  }
  double wer() const { return words ? 100.0 * static_cast<double>(errors) / static_cast<double>(words) : 0; }
  double exactRate() const { return phrases ? 100.0 * static_cast<double>(exact) / static_cast<double>(phrases) : 0; }
};

void printRow(const std::string& condition, const std::string& voice, const Tally& t) {
  std::printf("| %s | %s | %zu | %.1f | %.1f | %.0f | %.0f | %d / %d | %d |\n", condition.c_str(), voice.c_str(),
              t.phrases, t.wer(), t.exactRate(), percentile(t.latency, 0.5), percentile(t.latency, 0.95),
              t.missedMarks, t.expectedMarks, t.extraMarks);
}

int report(const std::vector<std::string>& paths, bool summary) {
  // Conditions and voices in the order they first come.
  std::vector<std::string> conditions, voices;
  std::map<std::pair<std::string, std::string>, Tally> ours, batch;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    if (!in) {
      std::cerr << "cannot read " << path << "\n";
      return 2;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.empty()) continue;
      auto f = split(line, '\t');
      if (f.size() < 5) {
        std::cerr << path << ":" << number << ": not a result line\n";
        return 2;
      }
      if (std::find(conditions.begin(), conditions.end(), f[0]) == conditions.end()) conditions.push_back(f[0]);
      if (std::find(voices.begin(), voices.end(), f[1]) == voices.end()) voices.push_back(f[1]);
      const std::string expected = unescape(f[2]);
      ours[{f[0], f[1]}].add(expected, unescape(f[3]), std::stod(f[4]), f.size() > 6 ? std::stod(f[6]) : 0);
      if (f.size() > 5 && !f[5].empty()) batch[{f[0], f[1]}].add(expected, unescape(f[5]), -1);
    }
  }
  if (ours.empty()) {
    std::cerr << "no results\n";
    return 2;
  }

  if (summary) {
    for (const std::string& condition : conditions) {
      Tally total;
      for (const std::string& voice : voices) {
        if (auto it = ours.find({condition, voice}); it != ours.end()) total.add(it->second);
      }
      std::printf("%s\t%zu\t%.1f\t%.1f\t%.0f\t%.0f\t%.3f\n", condition.c_str(), total.phrases, total.wer(),
                  total.exactRate(), percentile(total.latency, 0.5), percentile(total.latency, 0.95),
                  total.realTimeFactor());
    }
    return 0;
  }

  std::printf("| condition | voice | phrases | WER %% | exact %% | release → text median ms | p95 ms | marks missed "
              "/ expected | marks extra |\n|---|---|---|---|---|---|---|---|---|\n");
  Tally all;
  for (const std::string& condition : conditions) {
    Tally total;
    for (const std::string& voice : voices) {
      auto it = ours.find({condition, voice});
      if (it == ours.end()) continue;
      printRow(condition, voice, it->second);
      total.add(it->second);
    }
    if (voices.size() > 1) printRow(condition, "all", total);
    all.add(total);
  }
  if (conditions.size() > 1) printRow("all", "all", all);

  if (!batch.empty()) {
    std::printf("\nThe batch decoder (pocketsphinx_continuous -infile, formatted as ours):\n\n"
                "| condition | voice | phrases | WER %%, batch | WER %%, ours | exact %%, batch | exact %%, ours |\n"
                "|---|---|---|---|---|---|---|\n");
    for (const auto& [key, t] : batch) {
      const Tally& o = ours[key];
      std::printf("| %s | %s | %zu | %.1f | %.1f | %.1f | %.1f |\n", key.first.c_str(), key.second.c_str(), t.phrases,
                  t.wer(), o.wer(), t.exactRate(), o.exactRate());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pace = "realtime";
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> inputs;
  EngineChoice engine;
  std::string stats;
  bool reporting = false, summary = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--pace=", 0) == 0) {
      pace = arg.substr(7);
    } else if (arg == "--decoder") {
      std::string setting = i + 1 < argc ? argv[++i] : "";
      size_t eq = setting.find('=');
      if (setting.empty() || setting[0] != '-' || eq == std::string::npos || eq == 1) {
        std::cerr << "--decoder takes -NAME=VALUE (such as -lw=8), not \"" << setting << "\"\n";
        return 2;
      }
      settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
    } else if (arg == "--engines") {
      // What this build can measure, for compare.sh.
#ifdef MURMURVANE_HAVE_WHISPER
      std::printf("pocketsphinx\nwhisper\n");
#else
      std::printf("pocketsphinx\n");
#endif
      return 0;
    } else if (arg == "--report" || arg == "--summary") {
      reporting = true;
      summary = arg == "--summary";
    } else if (arg.rfind("--stats=", 0) == 0) {
      stats = arg.substr(8);
    } else if (engine.read(arg)) {
      continue;
    } else if (arg.rfind("--", 0) == 0) {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    } else {
      inputs.push_back(arg);
    }
  }
  if (reporting) return report(inputs, summary);
  if (inputs.size() != 1) {
    std::cerr << "usage: speech_accuracy [--pace=realtime|fast] [--decoder -NAME=VALUE]... [--model=NAME]\n"
                 "         [--model-folder=DIR] [--locale=ID] [--stats=FILE] LIST\n"
                 "       speech_accuracy --report|--summary RESULTS...\n";
    return 2;
  }
  return decode(pace, settings, engine, stats, inputs[0]);
}
