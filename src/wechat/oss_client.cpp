/*
 * Checks an endpoint and a bucket name, then uploads bytes with one signed HTTP PUT per call.
 * Control runs from an endpoint text to a client, from the client to a bucket that carries a copy
 * of it, and from the bucket to the request. The upload computes digest and date once, puts them
 * into the string to sign and sends the same values as headers, because the receiver rebuilds that
 * string from what it gets.
 */
#include "wechat/oss_client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "httpclient/client.h"

namespace kelvanto::wechat {

namespace {

// Changes only the bytes A to Z, whatever the locale; other bytes, including those of UTF-8
// sequences, pass unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsIPAddress(std::string_view host_port) {
  std::string host(host_port);
  if (host.starts_with("[")) return true;  // an IPv6 literal
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  in_addr addr{};
  return ::inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

// Path escaping of an object key: "/" and the unreserved characters stay.
std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // A byte outside that set becomes three characters, high half first: "+" is 0x2B, so 2 and
      // 11 pick "%2B".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Encodes the 16 raw digest bytes, not their hex text, so the result is 24 characters long.
std::string ContentMD5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The "<Code>" of an error reply, when it has one.
std::string XmlCode(std::string_view body) {
  const size_t open = body.find("<Code>");
  const size_t close = body.find("</Code>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  // 6 is the length of "<Code>": in "<Code>X</Code>" open is 0 and close is 7, which leaves one
  // character from index 6.
  return std::string(body.substr(open + 6, close - open - 6));
}

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string OssStringToSign(std::string_view verb, std::string_view content_md5, std::string_view content_type,
                            std::string_view date, std::vector<std::pair<std::string, std::string>> oss_headers,
                            std::string_view bucket, std::string_view key) {
  // The names must be lower-case before the sort: "X" orders before "x" in bytes, so
  // "X-OSS-Meta-B" would otherwise land ahead of "x-oss-meta-a". The vector is passed by value, so
  // the caller's headers keep their spelling.
  for (auto& [name, value] : oss_headers) {
    name = AsciiLower(base::TrimSpace(name));
    value = std::string(base::TrimSpace(value));
  }
  std::sort(oss_headers.begin(), oss_headers.end());
  std::string s = fmt::format("{}\n{}\n{}\n{}\n", verb, content_md5, content_type, date);
  for (const auto& [name, value] : oss_headers) {
    if (name.starts_with("x-oss-")) s += fmt::format("{}:{}\n", name, value);
  }
  // The key is signed as given, while ObjectURL escapes it: "a b" is signed with its space and
  // requested as "a%20b".
  s += fmt::format("/{}/{}", bucket, key);
  return s;
}

std::string OssAuthorization(std::string_view key_id, std::string_view key_secret, std::string_view string_to_sign) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key_secret.data(), static_cast<int>(key_secret.size()),
       reinterpret_cast<const unsigned char*>(string_to_sign.data()), string_to_sign.size(), mac, &len);
  return fmt::format("OSS {}:{}", key_id,
                     base::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len)));
}

Status CheckBucketName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length test comes first because front() and back() are undefined on an empty view.
  bool ok = name.size() >= 3 && name.size() <= 63 && alnum(name.front()) && alnum(name.back());
  for (char c : name) ok = ok && (alnum(c) || c == '-');
  if (!ok) {
    return Err("bucket name \"{}\" is invalid: 3 to 63 lower-case letters, digits or \"-\", "
               "beginning and ending with a letter or digit",
               base::ToValidUTF8(name));
  }
  return Ok();
}

Result<OssClient> OssClient::New(std::string_view endpoint_in, std::string_view key_id,
                                 std::string_view key_secret) {
  const std::string_view endpoint = base::TrimSpace(endpoint_in);
  const size_t sep = endpoint.find("://");
  if (sep == std::string_view::npos) return Err("invalid endpoint \"{}\": no scheme", base::ToValidUTF8(endpoint));
  OssClient c;
  c.scheme_ = AsciiLower(endpoint.substr(0, sep));
  if (c.scheme_ != "http" && c.scheme_ != "https") {
    return Err("invalid endpoint \"{}\": scheme must be http or https", base::ToValidUTF8(endpoint));
  }
  std::string_view rest = endpoint.substr(sep + 3);
  // Drops path, query and fragment; when none is there, find_first_of gives npos and the whole
  // rest stays.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) {
    return Err("invalid endpoint \"{}\": no host", base::ToValidUTF8(endpoint));
  }
  // Here c is a character that hides the client of the same name. The cast keeps bytes from 0x80
  // up from counting as negative and being refused along with blanks and control characters.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ') return Err("invalid endpoint \"{}\": bad host", base::ToValidUTF8(endpoint));
  }
  c.host_ = AsciiLower(rest);
  c.key_id_ = std::string(key_id);
  c.key_secret_ = std::string(key_secret);
  return c;
}

Result<OssBucket> OssClient::Bucket(std::string_view name) const {
  KV_TRY(CheckBucketName(name));
  OssBucket b;
  // A copy, so the bucket stays usable after a temporary client is gone.
  b.client_ = *this;
  b.name_ = std::string(name);
  return b;
}

std::string OssBucket::ObjectURL(std::string_view key) const {
  if (IsIPAddress(client_.host_)) return fmt::format("{}://{}/{}/{}", client_.scheme_, client_.host_, name_, EscapeKey(key));
  return fmt::format("{}://{}.{}/{}", client_.scheme_, name_, client_.host_, EscapeKey(key));
}

Status OssBucket::PutObject(const Context& ctx, std::string_view key, std::string_view data,
                            std::string_view content_type) const {
  const std::string md5 = ContentMD5(data);
  const std::string date = HttpDate(std::chrono::system_clock::now());
  const std::string to_sign = OssStringToSign("PUT", md5, content_type, date, {}, name_, key);
  httpclient::Request req = httpclient::NewRequest("PUT", ObjectURL(key), std::string(data));
  req.SetHeader("Content-MD5", md5);
  req.SetHeader("Content-Type", std::string(content_type));
  req.SetHeader("Date", date);
  req.SetHeader("Authorization", OssAuthorization(client_.key_id_, client_.key_secret_, to_sign));
  httpclient::ClientOptions opts;
  opts.timeout = kOssPutTimeout;
  opts.follow_redirects = false;  // the signature is for this address only
  opts.max_body_bytes = 1 << 20;
  auto resp = httpclient::NewNoKeepAliveTransport(opts).Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Redirects are not followed, so a 3xx reply ends here as an error too, as does a 2xx other than
  // 200.
  if (resp->status != 200) {
    const std::string code = XmlCode(resp->body);
    if (!code.empty()) return Err("oss: service returned error: StatusCode={}, ErrorCode={}", resp->status, code);
    return Err("oss: service returned error: StatusCode={}", resp->status);
  }
  return Ok();
}

}  // namespace kelvanto::wechat
