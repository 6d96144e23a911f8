/*
 * Turns replies that cannot be used as answers into errors with fixed wording, and reads a
 * requested wait back out of such an error. The reply checks go by status, content type and the
 * start of the body; the error builders quote the body masked and shortened. The wait travels
 * inside the error text, not in a field: writer and reader share one phrase, so both must change
 * together. Nothing is kept between calls.
 */
#include "models/reply_errors.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::models {

namespace {

constexpr std::string_view kWaitWords = "server asks to wait ";

std::string Quoted(std::string_view body, const base::SecretMask& mask) {
  // Masked before it is cut, since half a secret at the limit would no longer match the mask.
  const std::string masked = mask.Mask(std::string(base::TrimSpace(body)));
  return std::string(base::CutBytesAtRune(masked, kUnexpectedReplyQuoteBytes));
}

// A code is an identifier: a longer text or one with blanks or brackets is not quoted.
constexpr size_t kMaxErrorWordBytes = 48;

// Numbers outside 100 to 599 cannot be an HTTP status and give "", so they are left out.
std::string StatusWord(int64_t n) { return n >= 100 && n <= 599 ? fmt::format("status code: {}", n) : ""; }

std::string ErrorWord(const base::Json* value) {
  if (value == nullptr) return "";
  if (value->is_number_integer()) return StatusWord(value->get<int64_t>());
  if (!value->is_string()) return "";
  const std::string word(base::TrimSpace(value->get_ref<const std::string&>()));
  if (word.size() > kMaxErrorWordBytes || word.find_first_of(" ():\n\r\t") != std::string::npos) return "";
  // "429" given as text is the same status.
  if (!word.empty() && word.size() <= 3 && word.find_first_not_of("0123456789") == std::string::npos) {
    // The word holds one to three digits here, so stoi can neither throw nor overflow. "042"
    // becomes 42 and is left out.
    return StatusWord(std::stoi(word));
  }
  return word;
}

}  // namespace

std::string ErrorObjectWords(const base::Json& error) {
  if (!error.is_object()) return "";
  std::string out;
  std::vector<std::string> seen;
  for (std::string_view member : {"type", "code", "status"}) {
    std::string word = ErrorWord(base::ExactMember(error, member));
    // The same word is quoted once: type "rate_limit", code 429 and status "429" give "
    // (rate_limit) (status code: 429)".
    if (word.empty() || std::find(seen.begin(), seen.end(), word) != seen.end()) continue;
    out += " (" + word + ")";
    seen.push_back(std::move(word));
  }
  return out;
}

bool IsWebPage(std::string_view content_type, std::string_view body_start) {
  if (base::ToLower(content_type).find("html") != std::string::npos) return true;
  // Only the first 512 bytes are examined; leading blanks and letter case do not matter.
  const std::string head = base::ToLower(base::TrimSpace(body_start.substr(0, 512)));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

Error AnswerCut(const Error& cause) { return Error("answer cut: " + cause.text(), cause.kind()); }

bool WholeJsonBody(const httpclient::Response& head) {
  if (head.status < 200 || head.status > 299) return false;
  const std::string type = base::ToLower(head.Header("Content-Type").value_or(""));
  return type.find("json") != std::string::npos && type.find("event-stream") == std::string::npos;
}

namespace {

std::string TypeOrNone(std::string_view content_type) {
  return base::IsBlank(content_type) ? std::string("no content type") : std::string(content_type);
}

}  // namespace

Error WebPageError(int status, std::string_view content_type, std::string_view body, const base::SecretMask& mask) {
  std::string text = fmt::format("not an API: status {} with a web page ({})", status, TypeOrNone(content_type));
  if (std::string quoted = Quoted(body, mask); !quoted.empty()) text += ", body: " + quoted;
  return Error(std::move(text));
}

Error NotAnAnswerError(int status, std::string_view content_type, std::string_view body,
                       const base::SecretMask& mask) {
  std::string text = fmt::format("not an answer: status {} with {} where the API's answer was expected", status,
                                 TypeOrNone(content_type));
  if (std::string quoted = Quoted(body, mask); !quoted.empty()) text += ", body: " + quoted;
  return Error(std::move(text));
}

Error WithRetryAfter(const Error& err, std::chrono::seconds wait) {
  return Error(fmt::format("{}{}s: {}", kWaitWords, wait.count(), err.text()), err.kind());
}

Error WithRetryAfter(const Error& err, const httpclient::Response& reply) {
  // Other refusals keep their text even when the header is present.
  if (reply.status != 429 && reply.status < 500) return err;
  const auto wait = httpclient::RetryAfter(reply, std::chrono::system_clock::now());
  return wait ? WithRetryAfter(err, *wait) : err;
}

std::optional<std::chrono::seconds> RetryAfterOf(const Error& err) {
  const std::string& text = err.text();
  // Searched anywhere in the text, because callers may have put words of their own before it.
  size_t at = text.find(kWaitWords);
  if (at == std::string::npos) return std::nullopt;
  at += kWaitWords.size();
  int64_t secs = 0;
  size_t digits = 0;
  // Twelve digits at most keep `secs` far from overflow. A longer number stops at a digit instead
  // of the "s" and gives no wait.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 12; ++at, ++digits) {
    secs = secs * 10 + (text[at] - '0');
  }
  if (digits == 0 || at >= text.size() || text[at] != 's') return std::nullopt;
  return std::chrono::seconds(secs);
}

}  // namespace kelvanto::models
