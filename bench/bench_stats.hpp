#pragma once

#include <vector>

namespace kest::bench {

// The value below which `fraction` (0 to 1) of the samples lie (nearest rank); 0 when empty.
double percentile(std::vector<double> samples, double fraction);

// The median of the samples; 0 when empty.
inline double median(const std::vector<double>& samples) {
  return percentile(samples, 0.5);
}

}  // namespace kest::bench
