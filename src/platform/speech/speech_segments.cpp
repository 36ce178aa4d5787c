#include "platform/speech/speech_segments.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>


namespace mv::linux_platform {

namespace {

constexpr double kRate = 16000;
constexpr double kFrameSeconds = kSegmentFrame / kRate;
// The noise floor is the quietest frame of the last two seconds: the pauses between words
// reach down to it, steady noise never rises above it by much.
constexpr size_t kFloorFrames = 100;
// Until two seconds have been heard, the floor is no higher than a quiet room's, so that a
// recording that starts with speech hears it.
constexpr double kInitialFloor = -50;

int count(const std::vector<bool>& flags, size_t from, size_t to) {
  return static_cast<int>(std::count(flags.begin() + static_cast<std::ptrdiff_t>(from),
                                     flags.begin() + static_cast<std::ptrdiff_t>(to), true));
}

}  // namespace

double levelOf(std::span<const float> samples) {
  if (samples.empty()) return -100;
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  const double mean = sum / static_cast<double>(samples.size());
  return mean <= 1e-10 ? -100 : 10 * std::log10(mean);
}

Segmenter::Segmenter(SegmenterOptions options) : options_(options) {}

std::vector<SpeechSegment> Segmenter::append(std::span<const int16_t> samples) {
  std::vector<SpeechSegment> closed;
  const size_t longest = static_cast<size_t>(options_.longest / kFrameSeconds);
  for (int16_t s : samples) {
    partial_.push_back(static_cast<float>(s) / 32768.0f);
    if (partial_.size() < static_cast<size_t>(kSegmentFrame)) continue;
    frame(partial_);
    partial_.clear();
    const bool paused = speaking_ && silentFrames_ * kFrameSeconds >= options_.closingPause;
    if (paused) {
      // The pause that closes a segment also leads the next one in: the model needs some
      // silence before the first word. Silence heard twice says nothing twice.
      const size_t pause = static_cast<size_t>(silentFrames_);
      closed.push_back(cut(levels_.size()));
      keepLeadIn(closed.back(), pause);
    } else if (levels_.size() >= longest) {
      // No pause for too long: cut where it is quietest near the end.
      const size_t search = std::min(levels_.size() - 1, static_cast<size_t>(options_.cutSearch / kFrameSeconds));
      const auto first = levels_.end() - static_cast<std::ptrdiff_t>(search);
      const size_t at = static_cast<size_t>(std::min_element(first, levels_.end()) - levels_.begin());
      closed.push_back(cut(std::max<size_t>(at, 1)));
    }
  }
  return closed;
}

SpeechSegment Segmenter::finish() {
  open_.samples.insert(open_.samples.end(), partial_.begin(), partial_.end());
  partial_.clear();
  SpeechSegment done = cut(levels_.size());
  // The samples of a frame not yet whole are the segment's last.
  done.samples.insert(done.samples.end(), open_.samples.begin(), open_.samples.end());
  consumed_ += static_cast<double>(open_.samples.size()) / kRate;
  open_.samples.clear();
  open_.start = consumed_;
  return done;
}

size_t Segmenter::openSpeechEnd() const {
  const auto last = std::find(voiced_.rbegin(), voiced_.rend(), true);
  return static_cast<size_t>(voiced_.rend() - last) * kSegmentFrame;
}

void Segmenter::frame(std::span<const float> samples) {
  const double level = levelOf(samples);
  heard_.push_back(level);
  if (heard_.size() > kFloorFrames) heard_.pop_front();
  double floor = *std::min_element(heard_.begin(), heard_.end());
  if (framesHeard_++ < kFloorFrames) floor = std::min(floor, kInitialFloor);
  const bool isVoiced = level > floor + options_.aboveFloor && level > options_.minimumLevel;
  open_.samples.insert(open_.samples.end(), samples.begin(), samples.end());
  levels_.push_back(static_cast<float>(level));
  voiced_.push_back(isVoiced);
  open_.voicedFrames += isVoiced;

  recent_.push_back(isVoiced);
  if (recent_.size() > static_cast<size_t>(options_.onsetWindow)) recent_.erase(recent_.begin());
  if (!speaking_ && count(recent_, 0, recent_.size()) >= options_.onsetFrames) speaking_ = true;
  silentFrames_ = isVoiced ? 0 : silentFrames_ + 1;

  // Before any speech only the lead-in is kept.
  const size_t keep = static_cast<size_t>(options_.leadIn / kFrameSeconds);
  if (!speaking_ && levels_.size() > keep) {
    const size_t drop = levels_.size() - keep;
    open_.samples.erase(open_.samples.begin(), open_.samples.begin() + static_cast<std::ptrdiff_t>(drop * kSegmentFrame));
    levels_.erase(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(drop));
    voiced_.erase(voiced_.begin(), voiced_.begin() + static_cast<std::ptrdiff_t>(drop));
    open_.voicedFrames = count(voiced_, 0, voiced_.size());
    consumed_ += static_cast<double>(drop) * kFrameSeconds;
    open_.start = consumed_;
  }
}

// Speech, judged with the frames around each one known: a frame is voiced when it stands out
// from the quieter frames within half a second on either side (their 10th percentile), as
// syllables do and steady noise does not, even where the noise follows a digital silence
// (which a microphone never gives, so it is left out).
int Segmenter::voicedIn(size_t frames) const {
  constexpr size_t kAround = 25;
  int voiced = 0;
  std::vector<float> near;
  for (size_t i = 0; i < frames; ++i) {
    near.clear();
    const size_t from = i > kAround ? i - kAround : 0, to = std::min(levels_.size(), i + kAround + 1);
    for (size_t k = from; k < to; ++k)
      if (levels_[k] > -90) near.push_back(levels_[k]);
    if (near.empty()) continue;
    auto tenth = near.begin() + static_cast<std::ptrdiff_t>(near.size() / 10);
    std::nth_element(near.begin(), tenth, near.end());
    voiced += levels_[i] > *tenth + options_.aboveFloor && levels_[i] > options_.minimumLevel;
  }
  return voiced;
}

// Puts the last `frames` frames of `closed` (silence) back at the start of the open segment, as
// much of them as the lead-in keeps.
void Segmenter::keepLeadIn(const SpeechSegment& closed, size_t frames) {
  frames = std::min({frames, static_cast<size_t>(options_.leadIn / kFrameSeconds), closed.samples.size() / kSegmentFrame});
  if (frames == 0) return;
  const auto first = closed.samples.end() - static_cast<std::ptrdiff_t>(frames * kSegmentFrame);
  open_.samples.insert(open_.samples.begin(), first, closed.samples.end());
  for (size_t k = 0; k < frames; ++k) {
    const std::span<const float> frame(&*(first + static_cast<std::ptrdiff_t>(k * kSegmentFrame)), kSegmentFrame);
    levels_.insert(levels_.begin() + static_cast<std::ptrdiff_t>(k), static_cast<float>(levelOf(frame)));
    voiced_.insert(voiced_.begin() + static_cast<std::ptrdiff_t>(k), false);
  }
  consumed_ -= static_cast<double>(frames) * kFrameSeconds;
  open_.start = consumed_;
}

// Closes the first `frames` frames of the open segment; the rest stays open.
SpeechSegment Segmenter::cut(size_t frames) {
  frames = std::min(frames, levels_.size());
  const size_t samples = std::min(open_.samples.size(), frames * kSegmentFrame);
  SpeechSegment done;
  done.start = open_.start;
  done.voicedFrames = voicedIn(frames);
  done.samples.assign(open_.samples.begin(), open_.samples.begin() + static_cast<std::ptrdiff_t>(samples));
  open_.samples.erase(open_.samples.begin(), open_.samples.begin() + static_cast<std::ptrdiff_t>(samples));
  levels_.erase(levels_.begin(), levels_.begin() + static_cast<std::ptrdiff_t>(frames));
  voiced_.erase(voiced_.begin(), voiced_.begin() + static_cast<std::ptrdiff_t>(frames));
  consumed_ += static_cast<double>(samples) / kRate;
  open_.start = consumed_;
  open_.voicedFrames = count(voiced_, 0, voiced_.size());
  speaking_ = false;
  silentFrames_ = 0;
  recent_.clear();
  return done;
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool isPunctuation(unsigned char c) { return c < 0x80 && std::ispunct(c); }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The length of a break phrase at `at`, or 0; `paragraph` says which.
size_t breakAt(std::string_view text, size_t at, bool& paragraph) {
  static constexpr std::string_view kPhrases[][2] = {
      {"new paragraph", "p"}, {"new line", "l"}, {"newline", "l"}, {"new-line", "l"}};
  if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) return 0;
  for (const auto& phrase : kPhrases) {
    const std::string_view words = phrase[0];
    if (text.size() - at < words.size()) continue;
    bool same = true;
    for (size_t k = 0; k < words.size() && same; ++k) same = lower(text[at + k]) == words[k];
    const size_t end = at + words.size();
    if (!same || (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])))) continue;
    paragraph = phrase[1] == "p";
    return words.size();
  }
  return 0;
}

}  // namespace

bool isNonSpeech(std::string_view text) {
  text = trimmed(text);
  int depth = 0;
  bool stars = false;
  for (size_t k = 0; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '[' || c == '(') {
      ++depth;
    } else if (c == ']' || c == ')') {
      depth = std::max(depth - 1, 0);
    } else if (c == '*') {
      stars = !stars;
    } else if (depth == 0 && !stars && !isSpace(c) && !isPunctuation(c)) {
      // Music notes (U+266A, U+266B) are not words either.
      if (text.substr(k, 3) == "\xE2\x99\xAA" || text.substr(k, 3) == "\xE2\x99\xAB") {
        k += 2;
        continue;
      }
      return false;
    }
  }
  return true;
}

std::optional<Repeated> repeatedText(std::string_view text) {
  text = trimmed(text);
  int words = 0;
  for (size_t k = 0; k < text.size(); ++k) words += !isSpace(static_cast<unsigned char>(text[k])) && (k == 0 || isSpace(static_cast<unsigned char>(text[k - 1])));
  int unitWords = 1;
  for (size_t end = 1; end < text.size(); ++end) {
    if (!isSpace(static_cast<unsigned char>(text[end]))) continue;
    const char last = text[end - 1];
    if (last != '.' && last != '?' && last != '!') {
      ++unitWords;
      continue;
    }
    // The text is text[0, end) over and over, one space between, the last time cut short;
    // all but the last time whole.
    const std::string_view unit = text.substr(0, end);
    const size_t period = end + 1;
    bool same = text.size() >= 2 * end;
    for (size_t k = period; same && k < text.size(); ++k) same = text[k] == (k % period == end ? ' ' : unit[k % period]);
    if (same && unitWords >= 3) return Repeated{std::string(unit), words};
    ++unitWords;
  }
  return std::nullopt;
}

std::string joinSegments(std::span<const std::string> texts) {
  std::string out;
  for (const std::string& text : texts) {
    std::string_view t = trimmed(text);
    if (t.empty() || isNonSpeech(t)) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string writeSpokenBreaks(std::string_view text) {
  std::string out;
  bool capitalise = false;
  for (size_t at = 0; at < text.size();) {
    bool paragraph = false;
    if (const size_t length = breakAt(text, at, paragraph)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      // A comma the model put before the phrase belongs to the pause, not to the text.
      if (!out.empty() && out.back() == ',') out.pop_back();
      const bool sentenceEnded = out.empty() || out.back() == '.' || out.back() == '?' || out.back() == '!' ||
                                 out.back() == '\n';
      out += paragraph ? "\n\n" : "\n";
      at += length;
      while (at < text.size() && (isPunctuation(static_cast<unsigned char>(text[at])) || text[at] == ' ')) ++at;
      capitalise = paragraph || sentenceEnded;
      continue;
    }
    char c = text[at++];
    if (capitalise && std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      capitalise = false;
    } else if (capitalise && !isSpace(static_cast<unsigned char>(c))) {
      capitalise = false;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace mv::linux_platform
