#include "ops/line_splitter.hpp"

namespace kest::ops {

namespace {

bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void LineSplitter::append(std::string_view part) {
  if (overflowed_) return;
  // One byte beyond the limit is kept for now: it may be the carriage return of a line of
  // exactly MAX_CORE_LINE_BYTES bytes, and it tells where a character starts.
  const std::size_t room = MAX_CORE_LINE_BYTES + 1 - line_.size();
  if (part.size() <= room) {
    line_.append(part);
    return;
  }
  line_.append(part.substr(0, room));
  overflowed_ = true;
}

std::string_view LineSplitter::take_line(bool ended_by_lf) {
  done_.swap(line_);
  line_.clear();
  if (ended_by_lf && !overflowed_ && !done_.empty() && done_.back() == '\r') done_.pop_back();
  if (done_.size() > MAX_CORE_LINE_BYTES || overflowed_) {
    std::size_t cut = MAX_CORE_LINE_BYTES < done_.size() ? MAX_CORE_LINE_BYTES : done_.size();
    // Back off to the start of the character that the cut would split (at most three bytes).
    for (int i = 0; i < 3 && cut > 0 && cut < done_.size() && is_continuation(done_[cut]); ++i) {
      --cut;
    }
    done_.resize(cut);
  }
  overflowed_ = false;
  return done_;
}

}  // namespace kest::ops
