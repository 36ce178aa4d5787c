#pragma once

// How a long dictation is cut for a model that hears at most 30 s at once, and how the texts of
// its pieces become one. Pure and platform-free: samples in, segments and text out.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv::linux_platform {

// A stretch of a dictation, from the start of its recording or the end of the stretch before;
// one that follows a pause begins with up to the lead-in of that pause, which also ends the
// stretch before.
struct SpeechSegment {
  std::vector<float> samples;  // 16 kHz mono, in [-1, 1]
  int voicedFrames = 0;        // frames of kSegmentFrame samples that stand out as speech
  double start = 0;            // seconds into the recording
};

// 20 ms at 16 kHz: the voice detector's frame.
inline constexpr int kSegmentFrame = 320;

struct SegmenterOptions {
  // A frame is voiced when its level is this many dB above the noise floor (the quietest frame
  // of the last two seconds), and above minimumLevel (dBFS): steady noise (a fan, pink noise)
  // does not count as speech.
  double aboveFloor = 6;
  double minimumLevel = -55;
  // Speech starts after this many voiced frames among the last onsetWindow frames, and a
  // segment is closed by a pause of closingPause seconds after speech.
  int onsetFrames = 4;
  int onsetWindow = 10;
  double closingPause = 0.5;
  // A segment that has grown this long without a pause is cut at its quietest frame within
  // the last cutSearch seconds.
  double longest = 28;
  double cutSearch = 4;
  // Silence before any speech is kept only this long: the model need not hear a long silent
  // start, but it does need some: with less than half a second before the first word it drops
  // or loops on short phrases far more often.
  double leadIn = 0.6;
};

// Cuts a recording into segments at the pauses. A segment is closed once its speech is
// followed by a pause, or when it grows too long; the open one is what came since.
class Segmenter {
 public:
  explicit Segmenter(SegmenterOptions options = {});

  // Takes more of the recording (16-bit samples at 16 kHz); returns the segments it closed, in
  // order.
  std::vector<SpeechSegment> append(std::span<const int16_t> samples);
  // Closes the open segment and returns it (possibly with no speech); the segmenter is then
  // ready for more of the same recording.
  SpeechSegment finish();

  // The open segment so far.
  const SpeechSegment& open() const { return open_; }
  bool openHasSpeech() const { return speaking_ || open_.voicedFrames >= options_.onsetFrames; }
  // Samples of the open segment up to the end of its last voiced frame; 0 when none is.
  size_t openSpeechEnd() const;

 private:
  void frame(std::span<const float> samples);
  SpeechSegment cut(size_t at);
  int voicedIn(size_t frames) const;
  void keepLeadIn(const SpeechSegment& closed, size_t frames);

  SegmenterOptions options_;
  SpeechSegment open_;
  std::vector<float> partial_;  // samples of a frame not yet whole
  std::vector<bool> recent_;    // voiced or not, the last onsetWindow frames
  std::vector<float> levels_;   // each whole frame's level in the open segment, dB
  std::vector<bool> voiced_;    // each whole frame voiced or not
  std::deque<double> heard_;  // the last frames' levels, for the noise floor
  size_t framesHeard_ = 0;
  bool speaking_ = false;
  int silentFrames_ = 0;
  double consumed_ = 0;  // where the open segment starts in the recording, in seconds
};

// The level of `samples` in dB below full scale; -100 for silence.
double levelOf(std::span<const float> samples);

// True when a model's text for a segment says nothing a user said: empty, only punctuation,
// or only annotations in brackets, parentheses or asterisks ("[BLANK_AUDIO]", "(coughs)",
// "*music*", "♪").
bool isNonSpeech(std::string_view text);

// A model's text that says one thing again and again, the last time perhaps cut off by the
// token limit ("Call me back. Call me back. Call me"): the first time, and the number of words
// the whole text has; nullopt for any other text. Only a stretch of at least three words that
// ends a sentence counts, and it must come at least twice.
struct Repeated {
  std::string once;
  int words = 0;
};
std::optional<Repeated> repeatedText(std::string_view text);

// The texts of consecutive segments as one: each trimmed, those that say nothing left out,
// joined with a space.
std::string joinSegments(std::span<const std::string> texts);

// A model's punctuated text with the spoken line breaks written: "new line" becomes "\n" and
// "new paragraph" "\n\n", whatever their case ("New line." "newline"), the punctuation the model
// put after them and the spaces around them dropped, the next letter capitalised after a
// paragraph or after a sentence's end.
std::string writeSpokenBreaks(std::string_view text);

}  // namespace mv::linux_platform
