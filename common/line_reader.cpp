#include "common/line_reader.h"

#include <utility>

LineReader::LineReader(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

std::vector<Result<std::string>> LineReader::feed(std::string_view bytes) {
  std::vector<Result<std::string>> out;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      take_partial(bytes, out);
      break;
    }
    take_line_end(bytes.substr(0, lf), out);
    bytes.remove_prefix(lf + 1);
  }
  return out;
}

std::optional<Result<std::string>> LineReader::finish() {
  const bool was_discarding = std::exchange(discarding_, false);
  std::string line = std::exchange(pending_, std::string());
  // An over-long line was already reported; an empty tail is no line at all
  // (an empty line needs its LF to exist).
  if (was_discarding || line.empty()) return std::nullopt;
  if (line.size() > max_line_bytes_) return Result<std::string>(too_long());
  return Result<std::string>(std::move(line));
}

void LineReader::take_partial(std::string_view bytes, std::vector<Result<std::string>>& out) {
  if (discarding_) return;
  const std::size_t size = pending_.size() + bytes.size();
  // One byte of slack for a CR whose LF is still to come; without it a line
  // of exactly the limit sent as CR LF would fail when split between them.
  const bool within = size <= max_line_bytes_ ||
                      (size == max_line_bytes_ + 1 && bytes.back() == '\r');
  if (!within) {
    keep_overlong_start(bytes);
    out.push_back(too_long());
    pending_.clear();
    pending_.shrink_to_fit();
    discarding_ = true;
    return;
  }
  pending_.append(bytes);
}

void LineReader::take_line_end(std::string_view bytes, std::vector<Result<std::string>>& out) {
  if (std::exchange(discarding_, false)) {
    pending_.clear();
    return;
  }
  const bool ends_with_cr = bytes.empty() ? (!pending_.empty() && pending_.back() == '\r')
                                          : bytes.back() == '\r';
  const std::size_t size = pending_.size() + bytes.size() - (ends_with_cr ? 1 : 0);
  // Checked before joining so that a huge line inside one chunk is not copied.
  if (size > max_line_bytes_) {
    keep_overlong_start(bytes);
    pending_.clear();
    out.push_back(too_long());
    return;
  }
  std::string line = std::move(pending_);
  pending_.clear();
  line.append(bytes);
  if (ends_with_cr) line.pop_back();
  out.push_back(std::move(line));
}

void LineReader::keep_overlong_start(std::string_view bytes) {
  overlong_start_ = pending_.substr(0, kOverlongStartBytes);
  if (overlong_start_.size() < kOverlongStartBytes)
    overlong_start_.append(bytes.substr(0, kOverlongStartBytes - overlong_start_.size()));
}

Error LineReader::too_long() const {
  return make_error(ErrorCode::line_too_long,
                    "line longer than " + std::to_string(max_line_bytes_) + " bytes");
}
