#include "wechat/article.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "preview/local_files.h"
#include "preview/paths.h"
#include "wechat/oss_client.h"

namespace kelvanto::wechat {

using base::Json;

namespace {

// Drops empty pieces, so "/a//b/" gives "a" and "b". The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> SplitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t slash = p.find('/');
    if (slash != 0 || p.empty()) {
      std::string_view part = p.substr(0, slash);
      if (!part.empty()) out.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Only `s` is folded, so the prefix must be passed in lower case. Folding covers ASCII letters
// alone and does not depend on the locale.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Percent-decoding as a URL parser does it; nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, std::string* bad) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first so that both digits exist before they are read; "%4" at the end
    // of the text is a bad escape.
    if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
      *bad = std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return std::nullopt;
    }
    // "%20" gives 2 * 16 + 0 = 32, a space. The step of 2 below, with the loop's own, passes all
    // three characters. A "+" is left as it is.
    out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// The address with its scheme written "morvane://" and every "\" after it turned into "/".
std::string normalizeMorvaneURLForParse(std::string_view trimmed) {
  // Cuts by length, whatever the case of the scheme, so the caller must have checked the prefix.
  // It runs before decoding, so a backslash written as "%5C" is not turned into a slash.
  std::string rest(trimmed.substr(std::string_view("morvane://").size()));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return "morvane://" + rest;
}

}  // namespace

std::string wechatOssObjectKeyFromPath(std::string_view cleaned) {
  const std::vector<std::string_view> parts = SplitSlash(cleaned);
  // Stops one short of the end: a "wc_out" with nothing below it gives no key and falls through to
  // the hashed form.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] != "wc_out") continue;
    std::string key;
    for (size_t j = i + 1; j < parts.size(); ++j) {
      if (!key.empty()) key += '/';
      key += parts[j];
    }
    return key;
  }
  // The hash covers the whole path, so equal file names in different folders get different keys,
  // while uploading the same path again reuses its key.
  return "wechat-misc/" + base::HexEncode(base::Sha256Raw(cleaned).substr(0, 8)) + "-" + preview::BaseName(cleaned);
}

std::string endpointHostForPublicURL(std::string_view endpoint_in) {
  const std::string_view endpoint = base::TrimSpace(endpoint_in);
  if (const size_t sep = endpoint.find("://"); sep != std::string_view::npos) {
    std::string_view host = endpoint.substr(sep + 3);
    // The path, query and fragment go first, so an "@" inside them is not taken for the end of the
    // user part. The last "@" counts, and a port stays with the host.
    host = host.substr(0, host.find_first_of("/?#"));
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!host.empty()) return std::string(host);
  }
  return std::string(endpoint);
}

Result<std::string> publicURLForWechatOssObject(const config::WechatOssConfig& oss, std::string_view key_in) {
  std::string key(key_in);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  while (key.starts_with('/')) key.erase(0, 1);
  // Checked after the leading slashes are gone, so a key of "/" is refused too.
  if (key.empty()) return Err("empty object key");
  std::string_view base = base::TrimSpace(oss.publicBaseURL);
  while (base.ends_with('/')) base.remove_suffix(1);
  // A configured public base wins, and then neither the endpoint nor the bucket is needed.
  if (!base.empty()) return fmt::format("{}/{}", base, key);
  const std::string host = endpointHostForPublicURL(oss.endpoint);
  // The host is checked before the bucket, so when both are unset this is the message shown.
  if (host.empty()) return Err("publicBaseURL 或 endpoint 未配置，无法拼公开地址");
  const std::string_view bucket = base::TrimSpace(oss.bucket);
  if (bucket.empty()) return Err("bucket 未配置");
  // The public address is https with the bucket as a subdomain, even when the endpoint itself is
  // given as http.
  return fmt::format("https://{}.{}/{}", bucket, host, key);
}

Result<Json> UploadWechatOssFile(const Context& ctx, std::string_view path_in, const config::WechatOssConfig& live,
                                 const config::WechatOssConfig& oss) {
  // The switch is read from `live`, while every other setting comes from `oss`.
  if (!live.enabled) return Err("未开启公众号 OSS 上传（app.wechatOss.enabled）");
  const std::string path = KV_TRY(preview::normalizePathFromPreviewBridge(path_in));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Err("不是文件");
  const std::string data = KV_TRY(base::ReadFile(path));
  if (data.empty()) return Err("空文件");
  // Looks at the path as well as the bytes: a text file named ".png" passes as an image, one named
  // ".txt" does not.
  const std::string mime = preview::detectImageMIME(path, data);
  if (!mime.starts_with("image/")) return Err("非图片文件");
  std::string endpoint(base::TrimSpace(oss.endpoint));
  if (endpoint.empty()) return Err("endpoint 为空");
  // The client gets an endpoint with a scheme; one configured as a bare host is taken as https.
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) endpoint = "https://" + endpoint;
  const std::string bucket_name(base::TrimSpace(oss.bucket));
  if (bucket_name.empty()) return Err("bucket 为空");
  const std::string key_id(base::TrimSpace(oss.accessKeyId));
  const std::string key_secret(base::TrimSpace(oss.accessKeySecret));
  if (key_id.empty() || key_secret.empty()) return Err("AccessKey 未配置");
  const std::string key = wechatOssObjectKeyFromPath(path);
  auto client = OssClient::New(endpoint, key_id, key_secret);
  if (!client) {
    log::Warn().Err(client.error()).Msg("wechat oss: new client");
    // The prefix tells the user which step failed, and passing the kind on lets callers still tell
    // errors apart.
    return std::unexpected(Error("OSS 客户端：" + client.error().text(), client.error().kind()));
  }
  auto bucket = client->Bucket(bucket_name);
  if (!bucket) return std::unexpected(Error("OSS Bucket：" + bucket.error().text(), bucket.error().kind()));
  // The bytes that passed the checks are the ones uploaded.
  if (auto put = bucket->PutObject(ctx, key, data, mime); !put) {
    log::Warn().Err(put.error()).Str("key", key).Msg("wechat oss: put");
    return std::unexpected(Error("上传失败：" + put.error().text(), put.error().kind()));
  }
  // Runs after the object is stored, so an error here does not undo the upload.
  const std::string url = KV_TRY(publicURLForWechatOssObject(oss, key));
  Json out = Json::object();
  out["url"] = url;
  out["objectKey"] = key;
  return out;
}

Json WechatOssStatus(const config::WechatOssConfig& oss) {
  // Blank text counts as missing. publicBaseURL is not required, because the public address can be
  // built from the endpoint and the bucket.
  const bool complete = !base::IsBlank(oss.endpoint) && !base::IsBlank(oss.bucket) &&
                        !base::IsBlank(oss.accessKeyId) && !base::IsBlank(oss.accessKeySecret);
  Json out = Json::object();
  out["ready"] = oss.enabled && complete;
  // The switch is reported first, even if other settings are missing as well.
  if (!oss.enabled) {
    out["message"] = "未在配置中开启 wechatOss.enabled";
  } else if (!complete) {
    out["message"] = "请填写 wechatOss 的 endpoint、bucket、accessKeyId、accessKeySecret";
  } else {
    out["message"] = "";
  }
  return out;
}

Result<std::string> resolveMorvaneMarkdownPath(std::string_view address) {
  const std::string_view trimmed = base::TrimSpace(address);
  if (trimmed.empty()) return Err("morvane path is required");
  if (!StartsWithNoCase(trimmed, "morvane://")) return Err("invalid morvane path protocol");
  const std::string url = normalizeMorvaneURLForParse(trimmed);
  std::string_view rest = std::string_view(url).substr(std::string_view("morvane://").size());
  // The query and fragment are cut before decoding, so a "%3F" or "%23" in a file name stays part
  // of the name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  std::string bad;
  // Host and path are decoded apart, after the split, so an escaped slash in the host cannot move
  // the boundary.
  auto host_dec = Unescape(rest.substr(0, slash), &bad);
  if (!host_dec) return Err("parse morvane path failed: invalid URL escape \"{}\"", base::ToValidUTF8(bad));
  auto path_dec = Unescape(slash == std::string_view::npos ? std::string_view() : rest.substr(slash), &bad);
  if (!path_dec) return Err("parse morvane path failed: invalid URL escape \"{}\"", base::ToValidUTF8(bad));
  // "%00" decodes to a NUL, which would end the path early once it is passed to open() as a C
  // string.
  if (host_dec->find('\0') != std::string::npos || path_dec->find('\0') != std::string::npos) {
    return Err("parse morvane path failed: NUL byte in path");
  }
  const std::string host(base::TrimSpace(*host_dec));
  const std::string path(base::TrimSpace(*path_dec));
  std::string local;
  // Three slashes leave the host empty, and the path is already absolute.
  if (host.empty() && !path.empty()) {
    local = path;
  } else if (host.ends_with(':')) {
    // A host such as "C:" is a drive letter: "C:" plus "/docs/a.md" stays without a leading slash
    // and is refused at the end.
    local = host + path;
  } else {
    // With two slashes the first folder was parsed as the host: "home" and "/u/a.markdown" become
    // "/home/u/a.markdown".
    std::string joined = host + path;
    if (joined.starts_with('/')) joined.erase(0, 1);
    local = "/" + joined;
  }
  // Resolves ".." before the checks below, so they judge the path that will be opened.
  local = preview::CleanPath(local);
  std::string ext;
  // The dot must come after the last slash: "/home/u.md/a" has no extension. Only the copy in
  // `ext` is lowered, so the returned path keeps its case.
  if (const size_t dot = local.rfind('.'); dot != std::string::npos && local.find('/', dot) == std::string::npos) {
    ext = local.substr(dot);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (ext != ".md" && ext != ".markdown") return Err("only .md or .markdown files are supported");
  // Only absolute paths name a file here; a drive-letter path names none on this system.
  if (!local.starts_with('/')) return Err("morvane path must be absolute");
  return local;
}

Result<std::string> ReadMarkdownFromMorvanePath(std::string_view address) {
  const std::string path = KV_TRY(resolveMorvaneMarkdownPath(address));
  // Non-blocking open, so a FIFO named ".md" cannot hang the call.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Wrap(base::ErrnoError("open", path, errno), "read markdown failed");
  // Asks the open descriptor, not the path, so the file checked is the one read even if the name
  // is pointed elsewhere meanwhile.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Wrap(base::ErrnoError("stat", path, errno), "read markdown failed");
  // A folder can be opened read-only, so it is turned away here.
  if (!S_ISREG(st.st_mode)) return Err("read markdown failed: {} is not a regular file", path);
  // A file of exactly the limit is accepted.
  if (static_cast<uint64_t>(st.st_size) > kMaxMarkdownBytes) return Err("markdown file too large: {} bytes", st.st_size);
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(base::ErrnoError("read", path, errno), "read markdown failed");
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A file that grew while being read is held to the same limit.
    if (text.size() > kMaxMarkdownBytes) return Err("markdown file too large: {} bytes", text.size());
  }
  // Checked on the whole text, since a character of several bytes may be split between two reads.
  if (!base::ValidUTF8(text)) return Err("markdown file is not valid utf-8");
  return text;
}

}  // namespace kelvanto::wechat
