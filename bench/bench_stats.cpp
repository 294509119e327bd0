/*
 * Nearest-rank percentile over a copy of the samples, sorted on every call.
 */
#include "bench_stats.hpp"

#include <algorithm>
#include <cmath>

namespace kest::bench {

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // The rank is 1-based; for example, 5 samples at 0.5 give rank 3, index 2. Out-of-range
  // fractions clamp to the ends.
  const double rank = std::ceil(fraction * static_cast<double>(samples.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace kest::bench
