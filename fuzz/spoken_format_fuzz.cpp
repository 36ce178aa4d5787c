// Arbitrary recognizer output for the English formatter: words of any bytes, marks and numbers
// in any order. Formatting never crashes, never writes two spaces in a row or a space first,
// and a pause too short to mark anything changes nothing: the text is the one without pauses. A
// language model of any opinion, complete words or words that go on, keeps the same promises.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/speech/spoken_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mv::linux_platform;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string text = formatSpoken(input);
  mv::fuzz::expect(text.find("  ") == std::string::npos, "two spaces in a row: " + text);
  mv::fuzz::expect(text.empty() || text[0] != ' ', "a space first: " + text);

  std::vector<SpokenWord> words;
  for (std::string_view piece : mv::fuzz::split(input, ' ')) {
    if (piece.empty() || piece.find_first_of("\t\n") != std::string_view::npos) continue;
    words.push_back(SpokenWord{std::string(piece), kMarkPause / 2, kMarkPause / 2});
  }
  std::string plain;
  for (const SpokenWord& w : words) plain += (plain.empty() ? "" : " ") + w.text;
  mv::fuzz::expect(formatSpoken(words) == formatSpoken(plain), "a short pause changed the text of: " + plain);

  // Odds from the words' bytes: the same question always gets the same answer.
  WordOdds odds = [](std::span<const std::string> history, const std::string& word) {
    size_t h = std::hash<std::string>{}(word);
    for (const std::string& w : history) h = h * 31 + std::hash<std::string>{}(w);
    return -static_cast<double>(h % 1000) / 100.0;
  };
  for (bool goesOn : {false, true}) {
    std::string judged = formatSpoken(words, odds, goesOn);
    mv::fuzz::expect(judged.find("  ") == std::string::npos, "two spaces in a row: " + judged);
    mv::fuzz::expect(judged.empty() || judged[0] != ' ', "a space first: " + judged);
  }
  return 0;
}
