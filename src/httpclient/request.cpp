#include "httpclient/request.h"

#include <algorithm>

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

}  // namespace kelvanto::httpclient
