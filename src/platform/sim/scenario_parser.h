#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mv::sim {

// A scenario line that cannot be parsed or run. The runner reports it with the line number.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One whitespace-separated word of a scenario line. Quoted and bare pieces may touch, as in
// string="Hello" or "org.example.Type"="": each piece is kept with whether it was quoted.
struct Token {
  struct Piece {
    bool quoted = false;
    std::string text;
  };
  std::vector<Piece> pieces;

  bool isBare() const { return pieces.size() == 1 && !pieces[0].quoted; }
  bool isString() const { return pieces.size() == 1 && pieces[0].quoted; }
  // The bare text of a bare token, or the contents of a quoted one.
  const std::string& text() const { return pieces.front().text; }
};

struct ScenarioLine {
  int number = 0;
  std::optional<int64_t> time;  // nanoseconds; absent on setup lines
  std::string command;
  std::vector<Token> args;
};

// Splits one line into tokens; nullopt for a blank or comment-only line. Throws ScenarioError.
std::optional<ScenarioLine> parseLine(std::string_view text, int number);

// A decimal number of seconds, to nanoseconds, exactly. Throws ScenarioError.
int64_t parseTime(std::string_view text);
// A plain decimal number (optional sign, digits, optional fraction). Throws ScenarioError.
double parseNumber(std::string_view text);
bool looksLikeNumber(std::string_view text);

// Reads the arguments of one command in order and complains precisely.
class ArgReader {
 public:
  ArgReader(const std::vector<Token>& args, std::string_view command) : args_(args), command_(command) {}

  const std::string& command() const { return command_; }
  bool atEnd() const { return next_ >= args_.size(); }
  const Token& peek() const;
  double number(const char* what);
  int64_t integer(const char* what, int64_t min, int64_t max);
  std::string word(const char* what);
  std::string string(const char* what);
  // Consumes `word` if it is next.
  bool accept(std::string_view word);
  // The value of a bare `name=VALUE` token if it is next.
  std::optional<std::string> option(std::string_view name);
  const Token& any(const char* what);
  void finish();

 private:
  const std::vector<Token>& args_;
  std::string command_;
  size_t next_ = 0;
};

}  // namespace mv::sim
