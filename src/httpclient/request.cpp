#include "httpclient/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

namespace kelvanto::httpclient {

namespace {
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (HeaderNameEqual(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Multipart& Multipart::AddField(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), {}, {}, std::move(value), std::nullopt});
  return *this;
}

Multipart& Multipart::AddFile(std::string name, std::string filename, std::string data,
                              std::string content_type) {
  parts_.push_back(
      Part{std::move(name), std::move(filename), std::move(content_type), std::move(data), std::nullopt});
  return *this;
}

Multipart& Multipart::AddFileFromPath(std::string name, std::filesystem::path path,
                                      std::string content_type, std::string filename) {
  if (filename.empty()) filename = path.filename().string();
  parts_.push_back(Part{std::move(name), std::move(filename), std::move(content_type), {}, std::move(path)});
  return *this;
}

Request& Request::SetHeader(std::string_view name, std::string value) {
  auto same = [&](const Header& h) { return HeaderNameEqual(h.name, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it == headers.end()) {
    headers.push_back(Header{std::string(name), std::move(value)});
    return *this;
  }
  it->value = std::move(value);
  headers.erase(std::remove_if(std::next(it), headers.end(), same), headers.end());
  return *this;
}

Request& Request::AddHeader(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

Request NewRequest(std::string method, std::string url, std::string body) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

std::optional<std::chrono::seconds> RetryAfter(const Response& reply, std::chrono::system_clock::time_point now) {
  constexpr int64_t kMaxWait = 365LL * 24 * 3600;
  std::optional<std::string_view> raw = reply.Header("Retry-After");
  if (!raw) return std::nullopt;
  std::string_view v = *raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    for (char c : v) {
      secs = secs * 10 + (c - '0');
      if (secs > kMaxWait) return std::chrono::seconds(kMaxWait);
    }
    return std::chrono::seconds(secs);
  }
  // libcurl reads the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
  const std::string text(v);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const int64_t left = static_cast<int64_t>(at) - std::chrono::duration_cast<std::chrono::seconds>(
                                                      now.time_since_epoch()).count();
  return std::chrono::seconds(std::clamp<int64_t>(left, 0, kMaxWait));
}

}  // namespace kelvanto::httpclient
