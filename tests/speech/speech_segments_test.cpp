#include "platform/speech/speech_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace mv::linux_platform {
namespace {

constexpr int kRate = 16000;

// A recording made of pieces: a voice-like tone (a 180 Hz sawtooth-ish sum of harmonics whose
// loudness wavers like syllables), silence, or noise, at a level in dBFS.
class Recording {
 public:
  Recording& tone(double seconds, double dbfs) {
    const double amplitude = std::pow(10.0, dbfs / 20) * std::sqrt(2.0) / 1.5;
    for (int k = 0; k < seconds * kRate; ++k) {
      const double t = static_cast<double>(samples_.size()) / kRate;
      const double syllable = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
      double x = 0;
      for (int h = 1; h <= 4; ++h) x += std::sin(2 * M_PI * 180 * h * t) / h;
      push(amplitude * syllable * x + noise_ * white());
    }
    return *this;
  }
  Recording& silence(double seconds) {
    for (int k = 0; k < seconds * kRate; ++k) push(noise_ * white());
    return *this;
  }
  // Noise under everything that follows, at `dbfs`.
  Recording& noise(double dbfs) {
    noise_ = std::pow(10.0, dbfs / 20) * std::sqrt(3.0);
    return *this;
  }
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  double white() { return uniform_(rng_); }
  void push(double x) { samples_.push_back(static_cast<int16_t>(std::clamp(x, -1.0, 1.0) * 32767)); }

  std::vector<int16_t> samples_;
  double noise_ = 0;
  std::mt19937 rng_{7};
  std::uniform_real_distribution<double> uniform_{-1, 1};
};

struct Cut {
  std::vector<SpeechSegment> closed;  // during the recording
  SpeechSegment last;                 // at its end
};

// Feeds the recording in 1024-sample buffers, as the audio thread hands them over.
Cut segment(const Recording& recording) {
  Segmenter segmenter;
  Cut cut;
  const auto& s = recording.samples();
  for (size_t at = 0; at < s.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, s.size() - at);
    for (SpeechSegment& seg : segmenter.append(std::span(s).subspan(at, n))) cut.closed.push_back(std::move(seg));
  }
  cut.last = segmenter.finish();
  return cut;
}

double seconds(const SpeechSegment& s) { return static_cast<double>(s.samples.size()) / kRate; }

TEST(SegmenterTest, CutsAtPausesAndHearsNoSpeechInSilenceOrSteadyNoise) {
  struct Case {
    const char* name;
    Recording recording;
    size_t closed;       // segments closed while the recording went on
    bool lastHasSpeech;  // the one left at the end
  };
  Case cases[] = {
      {"silence", Recording().silence(4), 0, false},
      {"steady noise", Recording().noise(-35).silence(6), 0, false},
      {"loud steady noise", Recording().noise(-15).silence(6), 0, false},
      {"noise after a digital silence", Recording().silence(1).noise(-30).silence(4), 0, false},
      {"one phrase", Recording().silence(0.5).tone(2, -20).silence(0.3), 0, true},
      {"a short pause keeps one segment", Recording().tone(1, -20).silence(0.25).tone(1, -20), 0, true},
      {"a pause closes the first phrase", Recording().tone(1, -20).silence(0.8).tone(1, -20).silence(0.2), 1, true},
      {"three phrases", Recording().tone(1, -20).silence(0.8).tone(1, -25).silence(0.8).tone(0.6, -30), 2, true},
      {"speech in noise at 10 dB", Recording().noise(-40).silence(1).tone(1.5, -30).silence(0.8).tone(1, -30), 1,
       true},
      {"a phrase then a long silence", Recording().tone(1, -20).silence(3), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cut cut = segment(c.recording);
    // Noise alone may be cut anywhere, but nothing of it is speech.
    size_t speech = 0;
    for (const SpeechSegment& s : cut.closed) speech += s.voicedFrames >= 8;
    EXPECT_EQ(speech, c.closed);
    EXPECT_EQ(cut.last.voicedFrames >= 8, c.lastHasSpeech) << cut.last.voicedFrames;
  }
}

TEST(SegmenterTest, DropsOnlySilenceBeforeSpeech) {
  Recording recording;
  recording.silence(5).tone(1.2, -20).silence(0.9).tone(0.7, -20).silence(0.1);
  Cut cut = segment(recording);
  ASSERT_EQ(cut.closed.size(), 1u);
  // The five seconds of silence before speech are heard only for their last 0.6 s or so.
  EXPECT_NEAR(cut.closed[0].start, 4.4, 0.1);
  EXPECT_GE(cut.closed[0].start + seconds(cut.closed[0]), 6.2 + 0.45);
  // The second phrase, at 7.1 s to 7.8 s, is whole in the last segment, which runs to the end
  // and begins with the pause that closed the first, no more than the lead-in of it.
  EXPECT_GE(cut.last.start, cut.closed[0].start + seconds(cut.closed[0]) - 0.6 - 1e-9);
  EXPECT_LT(cut.last.start, cut.closed[0].start + seconds(cut.closed[0]));
  EXPECT_LE(cut.last.start, 7.1 - 0.2);
  EXPECT_NEAR(cut.last.start + seconds(cut.last), static_cast<double>(recording.samples().size()) / kRate, 1e-9);
}

TEST(SegmenterTest, SpeechWithoutAPauseIsCutBeforeTheModelsWindowAtAQuietMoment) {
  Recording recording;
  recording.tone(25, -20).silence(0.15).tone(20, -20);
  Cut cut = segment(recording);
  ASSERT_FALSE(cut.closed.empty());
  for (const SpeechSegment& s : cut.closed) EXPECT_LE(seconds(s), 28.0);
  // Cut inside the short pause, not in the middle of a word.
  EXPECT_NEAR(seconds(cut.closed[0]), 25.07, 0.1);
}

TEST(SegmentTextTest, NonSpeechJoinAndSpokenBreaks) {
  struct NonSpeech {
    const char* text;
    bool none;
  };
  for (const NonSpeech& c : std::initializer_list<NonSpeech>{{"", true},
                                                             {"  ", true},
                                                             {"...", true},
                                                             {"[BLANK_AUDIO]", true},
                                                             {" (coughs) ", true},
                                                             {"*music* [Applause]", true},
                                                             {"\xE2\x99\xAA \xE2\x99\xAA", true},
                                                             {"you", false},
                                                             {"Hello (world)", false},
                                                             {"3.", false}}) {
    EXPECT_EQ(isNonSpeech(c.text), c.none) << c.text;
  }

  const std::vector<std::string> texts{" Hello there.", "", "(coughs)", " How are you? "};
  EXPECT_EQ(joinSegments(texts), "Hello there. How are you?");

  struct Break {
    const char* in;
    const char* out;
  };
  for (const Break& c : std::initializer_list<Break>{
           {"Hello. New line. How are you?", "Hello.\nHow are you?"},
           {"Dear John, new line, thanks for the call.", "Dear John\nthanks for the call."},
           {"First point. New paragraph. second point.", "First point.\n\nSecond point."},
           {"list newline milk", "list\nmilk"},
           {"A newlines test and a renew line.", "A newlines test and a renew line."},
           {"New line", "\n"},
           {"No breaks here.", "No breaks here."},
       }) {
    EXPECT_EQ(writeSpokenBreaks(c.in), c.out) << c.in;
  }

  // A model's loop is told from what was said: the same sentence of three or more words, again
  // and again.
  struct Loop {
    const char* in;
    const char* once;  // empty: not a loop
    int words;
  };
  for (const Loop& c : std::initializer_list<Loop>{
           {"Call me back soon. Call me back soon. Call me back soon. Call me", "Call me back soon.", 14},
           {" Call me back soon. Call me back soon.", "Call me back soon.", 8},
           {"One two three. Four five six. One two three. Four five six. One", "One two three. Four five six.", 13},
           {"Call me back soon.", "", 0},
           {"Yes. Yes. Yes.", "", 0},
           {"Call me back soon. Call me back later.", "", 0},
           {"Call me back soon. Call", "", 0},
           {"", "", 0},
       }) {
    const std::optional<Repeated> r = repeatedText(c.in);
    EXPECT_EQ(r ? r->once : "", c.once) << c.in;
    EXPECT_EQ(r ? r->words : 0, c.words) << c.in;
  }
}

}  // namespace
}  // namespace mv::linux_platform
