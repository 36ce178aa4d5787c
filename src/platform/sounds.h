#pragma once

#include <string_view>

namespace mv {

class Sounds {
 public:
  virtual ~Sounds() = default;
  // Plays a named system sound ("Tink", "Pop"); never waits for it to end.
  virtual void play(std::string_view name) = 0;
};

}  // namespace mv
