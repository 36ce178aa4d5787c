// murmurvane-sim [FILE]: runs the program on the simulated platform from a scenario (FILE, or
// standard input) and prints its trace.
#include <cstring>
#include <fstream>
#include <iostream>

#include "platform/sim/scenario_runner.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))) {
    std::cerr << "usage: murmurvane-sim [SCENARIO]\n"
                 "Runs a scenario on the simulated platform and prints the trace; reads standard input\n"
                 "when no file is given.\n";
    return argc > 2 ? 2 : 0;
  }
  std::ios::sync_with_stdio(false);
  mv::sim::ScenarioRunner runner(std::cout);
  if (argc == 2) {
    std::ifstream file(argv[1]);
    if (!file) {
      std::cerr << "murmurvane-sim: cannot open " << argv[1] << ": " << std::strerror(errno) << '\n';
      return 2;
    }
    return runner.run(file, std::cerr);
  }
  return runner.run(std::cin, std::cerr);
}
