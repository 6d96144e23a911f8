#pragma once
// A minimal object-storage client: PutObject with the header signature
//   Authorization: OSS <key id>:base64(HMAC-SHA1(secret, VERB "\n" Content-MD5 "\n"
//                  Content-Type "\n" Date "\n" <sorted x-oss- headers> "/bucket/key"))
// over the shared libcurl client. A host name is addressed virtual-hosted
// ("https://bucket.host/key"), an IP address path style ("https://host/bucket/key").
//
//   auto client = KV_TRY(wechat::OssClient::New(endpoint, key_id, key_secret));
//   auto bucket = KV_TRY(client.Bucket("my-bucket"));
//   KV_TRY(bucket.PutObject(ctx, "wechat-misc/x.png", bytes, "image/png"));
//
// The key pair never appears in an error text or a log record.
// Thread safety: a client and its buckets hold only values; any thread may use them.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::wechat {

inline constexpr std::chrono::seconds kOssPutTimeout{120};

// "RFC 1123" date in GMT, as the Date header carries it.
std::string HttpDate(std::chrono::system_clock::time_point t);
// The string the signature covers; `oss_headers` names in any case, sorted here.
std::string OssStringToSign(std::string_view verb, std::string_view content_md5, std::string_view content_type,
                            std::string_view date, std::vector<std::pair<std::string, std::string>> oss_headers,
                            std::string_view bucket, std::string_view key);
// "OSS " + key id + ":" + base64 HMAC-SHA1 of the string to sign.
std::string OssAuthorization(std::string_view key_id, std::string_view key_secret, std::string_view string_to_sign);
// 3 to 63 lower-case letters, digits and "-", beginning and ending with a letter or digit.
Status CheckBucketName(std::string_view name);

class OssBucket;

class OssClient {
 public:
  // `endpoint` with its scheme ("https://oss-cn-hangzhou.aliyuncs.com"); fails when it names
  // no host.
  static Result<OssClient> New(std::string_view endpoint, std::string_view key_id, std::string_view key_secret);
  Result<OssBucket> Bucket(std::string_view name) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // with the port when one was given

 private:
  friend class OssBucket;
  std::string scheme_, host_, key_id_, key_secret_;
};

class OssBucket {
 public:
  // The object's address on the endpoint.
  std::string ObjectURL(std::string_view key) const;
  // Uploads the bytes under the key; the content type is sent as given.
  Status PutObject(const Context& ctx, std::string_view key, std::string_view data,
                   std::string_view content_type) const;

 private:
  friend class OssClient;
  OssClient client_;
  std::string name_;
};

}  // namespace kelvanto::wechat
