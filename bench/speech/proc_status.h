#pragma once

#include <fstream>
#include <string>

// A field of a /proc/self file of "Name: value kB" lines, in kB, or -1.
inline long procKb(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const std::string name(field);
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

// A field of this process's /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKb(const char* field) { return procKb("/proc/self/status", field); }

// This process's proportional set size in kB (its share of the pages it maps with others, such
// as a model file mapped by several processes), or -1 where the kernel does not tell.
inline long pssKb() { return procKb("/proc/self/smaps_rollup", "Pss:"); }
