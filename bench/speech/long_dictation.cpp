// Release -> text for dictations of any length: each recording goes through a request in
// 1024-frame buffers at the pace of speech (as the audio thread delivers them), endAudio()
// follows, and the time to the final result is what the user waits for at the release. Also
// the word error rate per length, and the process's resident memory before and at the end of
// each hold. Driven by bench/speech/long_dictation.sh, which makes the recordings.
//
// Input (standard input or the file named first): one recording a line, tab-separated:
//   WAV-path  voice  length-label  reference-text
// Output: one line a recording, tab-separated: length-label, release -> text in ms, word
// errors, words, memory growth in KiB, seconds of audio. With --table, reads such lines
// (from any number of runs side by side) and prints the table instead; with --summary, the
// same per length tab-separated for compare.sh: label, runs, median ms, p95 ms, WER %.
// Options: --fast (no pacing: measures decoding throughput, not what a user waits for);
// --model, --model-folder and --locale choose the recognizer (engines.h); --stats=FILE writes
// load_ms, rss_peak_kb and pss_peak_kb (sampled as the memory growth is) as compare.sh reads
// them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech/pocketsphinx_recognizer.h"
#include "dictate.h"
#include "engines.h"
#include "proc_status.h"
#include "wav_file.h"

namespace {

using namespace mv;


struct Run {
  std::string text;
  double latencyMs = 0;
  long rssGrowthKb = 0;
};

// The process's peak proportional set size over the dictations so far, in kB.
long gPssPeakKb = 0;

// A dictation, and how much the process's resident memory grew from before it to its peak.
Run recognize(SpeechService& service, SpeechRecognizer& recognizer, const testing_support::Wav& wav, bool paced) {
  const long rssBefore = statusKb("VmRSS:");
  long rssPeak = rssBefore;
  Dictated dictated = dictate(service, recognizer, wav, /*punctuation=*/false, paced, [&](size_t frames) {
    if (frames % (1024 * 64) == 0) {
      rssPeak = std::max(rssPeak, statusKb("VmRSS:"));
      gPssPeakKb = std::max(gPssPeakKb, pssKb());
    }
  });
  gPssPeakKb = std::max(gPssPeakKb, pssKb());
  return Run{dictated.text, dictated.latencyMs, std::max(rssPeak, statusKb("VmRSS:")) - rssBefore};
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

// The agent waits this long for the final text before it takes the last partial.
constexpr double kStopTimeoutMs = 2000;

int table(std::istream& in, bool summary) {
  struct Length {
    std::vector<double> latency;
    size_t errors = 0, words = 0, overTimeout = 0;
    long rssGrowthKb = 0;
    double seconds = 0;
    int runs = 0;
  };
  std::map<std::string, Length> lengths;
  std::vector<std::string> order;
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    std::string label;
    double latency = 0, seconds = 0;
    size_t errors = 0, words = 0;
    long rss = 0;
    if (!std::getline(fields, label, '\t') || !(fields >> latency >> errors >> words >> rss >> seconds)) continue;
    if (!lengths.count(label)) order.push_back(label);
    Length& l = lengths[label];
    l.latency.push_back(latency);
    l.errors += errors;
    l.words += words;
    if (latency > kStopTimeoutMs) ++l.overTimeout;
    l.rssGrowthKb = std::max(l.rssGrowthKb, rss);
    l.seconds += seconds;
    ++l.runs;
  }
  std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return lengths[a].seconds / lengths[a].runs < lengths[b].seconds / lengths[b].runs;
  });
  if (summary) {
    for (const std::string& name : order) {
      const Length& l = lengths[name];
      std::printf("%s\t%d\t%.0f\t%.0f\t%.1f\n", name.c_str(), l.runs, percentile(l.latency, 0.5),
                  percentile(l.latency, 0.95),
                  l.words ? 100.0 * static_cast<double>(l.errors) / static_cast<double>(l.words) : 0.0);
    }
    return 0;
  }
  std::printf("| speech | runs | release → text median / p95 | over the 2 s stop timeout | WER | memory growth in a hold (max) |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const std::string& name : order) {
    const Length& l = lengths[name];
    std::printf("| %s (%.0f s on average) | %d | %.0f / %.0f ms | %zu | %.1f %% | %.1f MiB |\n", name.c_str(),
                l.seconds / l.runs, l.runs, percentile(l.latency, 0.5), percentile(l.latency, 0.95), l.overTimeout,
                l.words ? 100.0 * static_cast<double>(l.errors) / static_cast<double>(l.words) : 0.0,
                static_cast<double>(l.rssGrowthKb) / 1024);
  }
  return 0;
}

int main(int argc, char** argv) {
  bool paced = true;
  bool summarize = false, summary = false;
  std::string input, stats;
  EngineChoice engine;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--fast") {
      paced = false;
    } else if (arg == "--table" || arg == "--summary") {
      summarize = true;
      summary = arg == "--summary";
    } else if (arg.rfind("--stats=", 0) == 0) {
      stats = arg.substr(8);
    } else if (engine.read(arg)) {
      continue;
    } else if (arg.rfind("--", 0) == 0) {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    } else {
      input = arg;
    }
  }
  std::ifstream file;
  if (!input.empty()) file.open(input);
  std::istream& in = input.empty() ? std::cin : file;
  if (summarize) return table(in, summary);

  // pocketsphinx as the agent makes it: its decoder at the first recognition. A Whisper model
  // is loaded first and its load timed: its first recognition then only touches its pages.
  const auto loadStart = std::chrono::steady_clock::now();
  std::string error;
  auto service = makeService(engine, /*decoderOnFirstUse=*/!engine.whisper(), {}, error);
  if (!service) {
    std::cerr << error << "\n";
    return 2;
  }
  auto recognizer = service->recognizer(engine.locale);
  // pocketsphinx's model loads at the first recognition: nothing to wait for before it.
  if (engine.whisper() ? !waitForModel(recognizer.get()) : !(recognizer && recognizer->isAvailable())) {
    std::cerr << "the " << engine.model << " model for " << engine.locale << " is not available\n";
    return 1;
  }
  const double loadMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();

  std::string line;
  bool warm = false;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
    if (parts.size() < 4) continue;
    auto wav = testing_support::readWav(parts[0]);
    if (!wav) {
      std::cerr << "cannot read " << parts[0] << "\n";
      return 2;
    }
    // The first recognition makes the decoder (its audio waits meanwhile) and touches the
    // model's pages for the first time: reported apart, then run again as any other.
    std::string label = parts[2];
    Run run = recognize(*service, *recognizer, *wav, paced);
    if (!warm) {
      warm = true;
      label += ", the first (the decoder made for it)";
      auto ref = testing_support::words(parts[3]);
      std::printf("%s\t%.1f\t%zu\t%zu\t%ld\t%.2f\n", label.c_str(), run.latencyMs,
                  testing_support::wordErrors(ref, testing_support::words(run.text)), ref.size(), run.rssGrowthKb,
                  wav->seconds());
      label = parts[2];
      run = recognize(*service, *recognizer, *wav, paced);
    }
    auto ref = testing_support::words(parts[3]);
    std::printf("%s\t%.1f\t%zu\t%zu\t%ld\t%.2f\n", label.c_str(), run.latencyMs,
                testing_support::wordErrors(ref, testing_support::words(run.text)), ref.size(), run.rssGrowthKb,
                wav->seconds());
    std::fflush(stdout);
  }
  if (!stats.empty()) {
    std::ofstream out(stats);
    out << "load_ms\t" << loadMs << "\nrss_peak_kb\t" << statusKb("VmHWM:") << "\npss_peak_kb\t" << gPssPeakKb << "\n";
    if (!out) {
      std::cerr << "cannot write " << stats << "\n";
      return 2;
    }
  }
  return 0;
}
