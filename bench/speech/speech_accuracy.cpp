// Accuracy and latency of the pocketsphinx recognizer as dictation uses it: each phrase goes
// through a request in 1024-frame buffers (as the audio thread delivers them), either at real-time
// pace or as fast as possible, and endAudio() follows. Driven by bench/speech/run.sh, which
// speaks the phrases and runs the batch decoder for comparison.
//
// Input (standard input or the file named first): one phrase a line, tab-separated:
//   WAV-path  voice  reference-text  batch-decoder-text
// Options: --pace=realtime|fast|both (default both).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pocketsphinx_recognizer.h"
#include "wav_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace mv;
using testing_support::Wav;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Phrase {
  std::string wavPath, voice, reference, batch;
  Wav wav;
};

struct Run {
  std::string text;
  double latencyMs = 0;     // endAudio() → final result
  double processingMs = 0;  // first append → final result
  std::vector<double> appendUs;
  int partials = 0;
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

Run recognize(SpeechService& service, SpeechRecognizer& recognizer, const Wav& wav, bool realtime) {
  Run run;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Clock::time_point finalAt;
  auto request = service.makeRequest();
  request->setShouldReportPartialResults(true);
  request->setAddsPunctuation(false);
  auto task = recognizer.recognitionTask(request, [&](std::optional<RecognitionResult> result,
                                                      std::optional<RecognitionError> error) {
    std::lock_guard lock(m);
    if (result && !result->isFinal) ++run.partials;
    if (error) run.text = "<error: " + error->description + ">";
    if ((result && result->isFinal) || error) {
      if (result) run.text = result->formattedString;
      finalAt = Clock::now();
      done = true;
      cv.notify_all();
    }
  });

  const std::vector<float>& samples = wav.samples[0];
  const auto bufferPeriod = std::chrono::microseconds(static_cast<int64_t>(1024 / wav.sampleRate * 1e6));
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  for (size_t at = 0; at < samples.size(); at += 1024) {
    const float* channels[1] = {samples.data() + at};
    AudioBuffer buffer;
    buffer.floatChannelData = channels;
    buffer.channelCount = 1;
    buffer.frameLength = static_cast<uint32_t>(std::min<size_t>(1024, samples.size() - at));
    buffer.format = AudioFormat{wav.sampleRate, 1};
    // A capture thread hands over a buffer once it is full.
    if (realtime) std::this_thread::sleep_until(next += bufferPeriod);
    Clock::time_point before = Clock::now();
    request->append(buffer);
    run.appendUs.push_back(ms(Clock::now() - before) * 1000);
  }
  const Clock::time_point ended = Clock::now();
  request->endAudio();
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  run.latencyMs = ms(finalAt - ended);
  run.processingMs = ms(finalAt - start);
  return run;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Tally {
  size_t errors = 0, words = 0;
  void add(const std::string& reference, const std::string& hypothesis) {
    errors += testing_support::wordErrors(testing_support::words(reference), testing_support::words(hypothesis));
    words += testing_support::words(reference).size();
  }
  double rate() const { return words ? 100.0 * static_cast<double>(errors) / static_cast<double>(words) : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string pace = "both";
  std::string input;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--pace=", 0) == 0) {
      pace = arg.substr(7);
    } else {
      input = arg;
    }
  }
  std::ifstream file;
  if (!input.empty()) file.open(input);
  std::istream& in = input.empty() ? std::cin : file;

  std::vector<Phrase> phrases;
  std::string line;
  while (std::getline(in, line)) {
    auto parts = split(line, '\t');
    if (parts.size() < 3) continue;
    Phrase p{parts[0], parts[1], parts[2], parts.size() > 3 ? parts[3] : "", {}};
    auto wav = testing_support::readWav(p.wavPath);
    if (!wav) {
      std::cerr << "cannot read " << p.wavPath << "\n";
      return 2;
    }
    p.wav = std::move(*wav);
    phrases.push_back(std::move(p));
  }
  if (phrases.empty()) {
    std::cerr << "no phrases\n";
    return 2;
  }

  const long rssBefore = statusKb("VmRSS:");
  const Clock::time_point loadStart = Clock::now();
  auto service = linux_platform::makePocketsphinxSpeechService();
  auto recognizer = service->recognizer("en-US");
  if (!recognizer || !recognizer->isAvailable()) {
    std::cerr << "the en-US model is not available\n";
    return 1;
  }
  const double loadMs = ms(Clock::now() - loadStart);
  const long rssLoaded = statusKb("VmRSS:");

  struct Mode {
    const char* name;
    bool realtime;
  };
  std::vector<Mode> modes;
  if (pace == "realtime" || pace == "both") modes.push_back({"real-time", true});
  if (pace == "fast" || pace == "both") modes.push_back({"fast", false});

  Tally batch;
  double audioSeconds = 0;
  for (const Phrase& p : phrases) {
    batch.add(p.reference, p.batch);
    audioSeconds += p.wav.seconds();
  }

  std::printf("%-4s %-5s %-5s %7s %s\n", "#", "voice", "pace", "ms", "reference | ours | batch decoder");
  struct Summary {
    const char* name;
    Tally tally;
    std::vector<double> latency, latency3s, append;
    double processing = 0;
  };
  std::vector<Summary> summaries;
  for (const Mode& mode : modes) {
    Summary s{mode.name, {}, {}, {}, {}, 0};
    for (size_t i = 0; i < phrases.size(); ++i) {
      const Phrase& p = phrases[i];
      Run run = recognize(*service, *recognizer, p.wav, mode.realtime);
      s.tally.add(p.reference, run.text);
      s.latency.push_back(run.latencyMs);
      if (p.wav.seconds() >= 2.5 && p.wav.seconds() <= 3.5) s.latency3s.push_back(run.latencyMs);
      s.append.insert(s.append.end(), run.appendUs.begin(), run.appendUs.end());
      s.processing += run.processingMs;
      std::printf("%-4zu %-5s %-5s %7.1f %s | %s | %s\n", i + 1, p.voice.c_str(), mode.realtime ? "rt" : "fast",
                  run.latencyMs, p.reference.c_str(), run.text.c_str(), p.batch.c_str());
    }
    summaries.push_back(std::move(s));
  }

  size_t words = 0;
  for (const Phrase& p : phrases) words += testing_support::words(p.reference).size();
  std::printf("\n%zu phrases, %zu words, %.1f s of audio; model loaded in %.0f ms\n", phrases.size(), words,
              audioSeconds, loadMs);
  std::printf("\n| measure | %s |\n|---|", "value");
  std::printf("---|\n");
  std::printf("| WER, batch decoder (pocketsphinx_continuous -infile) | %.1f %% |\n", batch.rate());
  for (const Summary& s : summaries) {
    std::printf("| WER, ours, %s | %.1f %% |\n", s.name, s.tally.rate());
    std::printf("| endAudio → final, %s, median / p95 (all phrases) | %.0f / %.0f ms |\n", s.name,
                percentile(s.latency, 0.5), percentile(s.latency, 0.95));
    if (!s.latency3s.empty()) {
      std::printf("| endAudio → final, %s, median / p95 (%zu phrases of 2.5–3.5 s) | %.0f / %.0f ms |\n", s.name,
                  s.latency3s.size(), percentile(s.latency3s, 0.5), percentile(s.latency3s, 0.95));
    }
    if (std::string(s.name) == "fast") {
      std::printf("| real-time factor (decoding time / audio time) | %.3f |\n", s.processing / 1000 / audioSeconds);
    }
    std::printf("| append() per 1024-frame buffer, %s, median / p99 / max | %.1f / %.1f / %.1f µs |\n", s.name,
                percentile(s.append, 0.5), percentile(s.append, 0.99), percentile(s.append, 1.0));
  }
  std::printf("| RSS before the service / with the model loaded / peak | %.0f / %.0f / %.0f MB |\n",
              static_cast<double>(rssBefore) / 1024, static_cast<double>(rssLoaded) / 1024,
              static_cast<double>(statusKb("VmHWM:")) / 1024);

  for (const Summary& s : summaries) {
    if (s.tally.rate() > batch.rate() + 1.0) {
      std::printf("\nours (%s) is more than 1 point worse than the batch decoder\n", s.name);
      return 1;
    }
  }
  return 0;
}
