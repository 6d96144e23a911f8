/*
 * Finds the cloud service address and turns a caller's path into the full address of a request.
 * CloudRequestURL is the checked way in: it compares the origins that OriginOf derives for an
 * absolute path and for the service, then leaves relative paths to cloudURL, which itself checks
 * no origin. No state is kept here; callers pass the address in.
 */
#include "cloud/address.h"

#include "base/env.h"
#include "base/text.h"

#ifndef KV_CLOUD_URL
#define KV_CLOUD_URL ""
#endif

namespace kelvanto::cloud {

namespace {

std::string Trimmed(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool HasHTTPScheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "name:" at the start, as a URL scheme is written ("https:", "javascript:").
bool HasSchemePrefix(std::string_view s) {
  // A slash before the colon rules a scheme out: "items/a:b" is a path, but "items:b" counts as a
  // scheme.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string CloudServiceAddress() {
  if (auto v = base::CurrentEnv()->Get(kCloudURLVariable); v && !base::IsBlank(*v)) return Trimmed(*v);
  return Trimmed(KV_CLOUD_URL);
}

std::string APIRoot(std::string_view address) {
  std::string a = Trimmed(address);
  // An unset address stays empty instead of becoming a bare "/api/v1".
  return a.empty() ? a : a + "/api/v1";
}

std::string cloudURL(std::string_view address, std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (HasHTTPScheme(p)) return std::string(p);
  std::string out = Trimmed(address);
  if (!p.starts_with("/")) out += "/";
  out += p;
  return out;
}

Result<std::string> CloudRequestURL(std::string_view address, std::string_view path) {
  const std::string base = Trimmed(address);
  if (base.empty()) return Err("cloud service address not configured");
  std::string_view p = base::TrimSpace(path);
  // Only http(s) addresses are taken as absolute; "//host/x" or "evil:..." would otherwise be
  // glued onto the service address, so refuse anything that looks like another scheme too.
  const bool absolute = p.starts_with("//") || HasSchemePrefix(p);
  if (absolute) {
    const std::string origin = OriginOf(p);
    // The empty check matters because a service address without an origin also yields "", and two
    // empty origins would compare equal.
    if (origin.empty() || origin != OriginOf(base) || !HasHTTPScheme(p)) {
      return Err("cloud path must be relative to the cloud service");
    }
    return std::string(p);
  }
  return cloudURL(base, p);
}

std::string OriginOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = AsciiLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // "user@host" and backslashes are read differently by different parsers: no origin.
  if (authority.empty() || authority.find_first_of("@\\ \t") != std::string_view::npos) return "";
  std::string host(authority);
  std::string port;
  // A bracketed IPv6 host contains colons, so its port is looked for after the bracket:
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "";
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return "";
      port = host.substr(close + 2);
    }
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host.empty()) return "";
  return scheme + "://" + AsciiLower(host) + ":" + port;
}

}  // namespace kelvanto::cloud
