#pragma once
// Failures both back-ends name alike, so the page tells them apart whatever the protocol:
// an address that answers with a web page or with something that is no answer at all where
// the API's answer was expected, and a refusal that says how long to wait before the next
// request.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/secret_mask.h"
#include "httpclient/request.h"

namespace kelvanto::models {

// At most this much of an unexpected reply body is quoted in the error text.
inline constexpr size_t kUnexpectedReplyQuoteBytes = 4096;

// A reply that is an HTML page: said so by its Content-Type, or by the first bytes of its
// body when it names none or a wrong one.
bool IsWebPage(std::string_view content_type, std::string_view body_start);

// The connection failed after the server's head had come: the answer was cut, whatever the
// transport's words. "answer cut: <cause>", the kind kept.
Error AnswerCut(const Error& cause);

// A successful reply whose Content-Type names JSON and no event stream: a server that ignores
// "stream" and sends its whole answer at once. Read whole, never as events.
bool WholeJsonBody(const httpclient::Response& head);

// "not an API: status <status> with a web page (<type>, or "no content type")", then ", body: " and the start of
// the body when one is given (secrets of `mask` hidden).
Error WebPageError(int status, std::string_view content_type, std::string_view body, const base::SecretMask& mask);

// "not an answer: status <status> with <type> where the API's answer was expected", then
// ", body: " and the start of the body: the reply was read whole and held nothing of an answer
// (plain text, JSON of another shape). Not a cut answer: trying again does not help.
Error NotAnAnswerError(int status, std::string_view content_type, std::string_view body,
                       const base::SecretMask& mask);

// What an error object sent inside an answer (a stream's error chunk or event, an "error"
// member of a 200 reply) says beside its message: its type, its code and its status, each as
// " (<word>)", so the error is judged by the peer's own code as a refusal by status is. A
// number given as the code or the status is the HTTP status the peer would have answered
// with: " (status code: 429)". Only short identifiers are quoted; anything else is left out.
std::string ErrorObjectWords(const base::Json& error);

// The refusal with the server's requested wait before it: "server asks to wait <n>s: <err>".
// The kind is kept.
Error WithRetryAfter(const Error& err, std::chrono::seconds wait);
// The refusal of `reply` with the wait its Retry-After asks for, when it is a refusal the
// header is meant for (429 and server errors); otherwise unchanged.
Error WithRetryAfter(const Error& err, const httpclient::Response& reply);
// The wait a refusal made by WithRetryAfter carries, wherever it stands in the text.
std::optional<std::chrono::seconds> RetryAfterOf(const Error& err);

}  // namespace kelvanto::models
