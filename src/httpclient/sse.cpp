#include "httpclient/sse.h"

#include <limits>

namespace kelvanto::httpclient {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}  // namespace

LineSplitter::LineSplitter(size_t max_line_bytes, Overlong overlong)
    : max_line_bytes_(max_line_bytes), overlong_(overlong) {}

Status LineSplitter::status() const {
  if (failed_) return std::unexpected(*failed_);
  return Ok();
}

Status LineSplitter::Fail(Error err) {
  failed_ = std::move(err);
  line_.clear();
  line_.shrink_to_fit();
  return std::unexpected(*failed_);
}

Status LineSplitter::Emit(const LineFunc& on_line) {
  Status st = on_line(line_);
  line_.clear();
  cut_ = false;
  if (!st) return Fail(st.error());
  return Ok();
}

Status LineSplitter::Feed(std::string_view chunk, const LineFunc& on_line) {
  if (failed_) return std::unexpected(*failed_);
  size_t i = 0;
  if (skip_lf_ && !chunk.empty()) {
    if (chunk[0] == '\n') i = 1;
    skip_lf_ = false;
  }
  while (i < chunk.size()) {
    const size_t end = chunk.find_first_of("\r\n", i);
    const std::string_view piece = chunk.substr(i, end == std::string_view::npos ? chunk.npos : end - i);
    if (piece.size() > max_line_bytes_ - line_.size()) {
      if (overlong_ == Overlong::kFail)
        return Fail(Error("event stream line exceeds " + std::to_string(max_line_bytes_) + " bytes",
                          ErrorKind::kTooLarge));
      line_.append(piece.substr(0, max_line_bytes_ - line_.size()));
      cut_ = true;
    } else {
      line_.append(piece);
    }
    if (end == std::string_view::npos) break;
    KV_TRY(Emit(on_line));
    i = end + 1;
    if (chunk[end] == '\r') {
      if (i < chunk.size()) {
        if (chunk[i] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
  }
  return Ok();
}

Status LineSplitter::Finish(const LineFunc& on_line) {
  if (failed_) return std::unexpected(*failed_);
  if (!line_.empty() || cut_) KV_TRY(Emit(on_line));
  return Ok();
}

SseParser::SseParser(size_t max_line_bytes) : max_bytes_(max_line_bytes), lines_(max_line_bytes) {}

Status SseParser::Feed(std::string_view chunk, const EventFunc& on_event) {
  auto on_line = [&](std::string_view line) { return HandleLine(line, on_event); };
  if (bom_checked_) return lines_.Feed(chunk, on_line);
  // Hold the first bytes until they either form the byte-order mark or cannot.
  bom_.append(chunk);
  if (bom_.size() < kBom.size() && kBom.starts_with(bom_)) return Ok();
  bom_checked_ = true;
  std::string head = std::move(bom_);
  bom_.clear();
  std::string_view rest(head);
  if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  return lines_.Feed(rest, on_line);
}

Status SseParser::Finish(const EventFunc&) {
  // Whatever was not closed by a blank line is discarded, an unterminated last line included.
  return lines_.status();
}

Status SseParser::HandleLine(std::string_view line, const EventFunc& on_event) {
  if (line.empty()) return Dispatch(on_event);
  if (line.front() == ':') return Ok();
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    if (value.size() + 1 > max_bytes_ - std::min(max_bytes_, data_.size()))
      return ErrKind(ErrorKind::kTooLarge, "event stream event exceeds {} bytes", max_bytes_);
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    uint64_t ms = 0;
    bool valid = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9' || ms > std::numeric_limits<int64_t>::max() / 10 - 10) {
        valid = false;
        break;
      }
      ms = ms * 10 + static_cast<uint64_t>(c - '0');
    }
    if (valid) retry_ = std::chrono::milliseconds(static_cast<int64_t>(ms));
  }
  return Ok();
}

Status SseParser::Dispatch(const EventFunc& on_event) {
  if (data_.empty()) {
    type_.clear();
    return Ok();
  }
  data_.pop_back();  // the "\n" after the last data line
  SseEvent event;
  if (!type_.empty()) event.type = std::move(type_);
  event.data = std::move(data_);
  event.id = last_id_;
  event.retry = retry_;
  type_.clear();
  data_.clear();
  return on_event(event);
}

}  // namespace kelvanto::httpclient
