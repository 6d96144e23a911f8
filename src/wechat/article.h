#pragma once
// Article support of the page's editor: uploading an article's local images to the object
// store (returning their public addresses), the readiness of the upload settings, and reading
// Markdown files named by "morvane://" addresses.
//
//   Json up = KV_TRY(wechat::UploadWechatOssFile(ctx, "/home/u/wc_out/a/img.png", live, effective));
//   std::string md = KV_TRY(wechat::ReadMarkdownFromMorvanePath("morvane:///home/u/a.md"));
//
// Pure functions over the settings they are given: safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "config/config.h"

namespace kelvanto::wechat {

inline constexpr uint64_t kMaxMarkdownBytes = 4ull * 1024 * 1024;

// The object key of a cleaned absolute path: below the first "wc_out" folder, else
// "wechat-misc/<16 hex of SHA-256 of the path>-<base name>".
std::string wechatOssObjectKeyFromPath(std::string_view cleaned_path);
// The host for the public address: the URL's host when the endpoint has "://", else the
// trimmed text itself.
std::string endpointHostForPublicURL(std::string_view endpoint);
Result<std::string> publicURLForWechatOssObject(const config::WechatOssConfig& effective, std::string_view key);

// `live` decides "enabled"; `effective` carries the resolved key pair.
Result<base::Json> UploadWechatOssFile(const Context& ctx, std::string_view path, const config::WechatOssConfig& live,
                                       const config::WechatOssConfig& effective);
// {"ready", "message"}.
base::Json WechatOssStatus(const config::WechatOssConfig& effective);

// The absolute ".md"/".markdown" path a "morvane://" address names.
Result<std::string> resolveMorvaneMarkdownPath(std::string_view address);
// The file's text: at most 4 MiB of valid UTF-8.
Result<std::string> ReadMarkdownFromMorvanePath(std::string_view address);

}  // namespace kelvanto::wechat
