#pragma once

#include <algorithm>
#include <vector>

namespace mv::bench {

// The median, 95th percentile and largest of a set of timings; zeros for none.
struct Summary {
  double median, p95, max;
};

inline Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

}  // namespace mv::bench
