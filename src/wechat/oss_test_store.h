/*
 * Keeps uploaded objects in memory for tests and answers each request as accepted or refused. The
 * server passes a request to the handler, which checks the body digest, rebuilds the string to
 * sign from the received headers and path, and stores body and content type only when both checks
 * pass. Tests read the results back through accessors that take the same mutex as the handler.
 */
#pragma once
// A loopback stand-in of the object store for tests: path-style PutObject, checked as the
// service checks it (Content-MD5 of the body, the header signature with the known key pair,
// computed here without the client's code). Refusals answer 403 with the service's XML error.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::wechat::testing {

class OssTestStore {
 public:
  OssTestStore(std::string key_id, std::string secret) : id_(std::move(key_id)), secret_(std::move(secret)) {
    // The handler holds this, so the store must stay where it was built; the mutex member already
    // rules out copying and moving it.
    server_.SetHandler([this](const kelvanto::testing::RecordedRequest& req, kelvanto::testing::ResponseWriter& w) {
      Handle(req, w);
    });
  }
  std::string Endpoint() const { return server_.BaseURL(); }
  std::string Object(const std::string& path) {
    std::lock_guard lock(mu_);
    // The count test tells a missing object from an empty one and keeps operator[] from adding an
    // entry.
    return objects_.count(path) ? objects_[path] : std::string("<none>");
  }
  std::string ContentType(const std::string& path) {
    std::lock_guard lock(mu_);
    return types_[path];
  }
  size_t Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }

 private:
  static std::string Raw(const unsigned char* p, unsigned int n) { return std::string(reinterpret_cast<const char*>(p), n); }
  void Handle(const kelvanto::testing::RecordedRequest& req, kelvanto::testing::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    // Counted before the checks, so refused requests are included.
    ++puts_;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(req.body.data(), req.body.size(), md, &n, EVP_md5(), nullptr);
    // Tested before the signature, so a body that does not match its digest yields 400 even when
    // the signature is wrong too.
    if (req.method != "PUT" || req.Header("Content-MD5") != base::Base64Encode(Raw(md, n))) {
      w.Respond(400, "<Error><Code>InvalidDigest</Code></Error>");
      return;
    }
    std::vector<std::pair<std::string, std::string>> oss;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.rfind("x-oss-", 0) == 0) oss.emplace_back(lower, value);
    }
    std::sort(oss.begin(), oss.end());
    std::string to_sign = "PUT\n" + req.Header("Content-MD5") + "\n" + req.Header("Content-Type") + "\n" +
                          req.Header("Date") + "\n";
    for (const auto& [name, value] : oss) to_sign += name + ":" + value + "\n";
    to_sign += req.path;  // "/bucket/key", path style
    // Reuses md and n: the digest has already been compared, and n becomes 20, the length of an
    // HMAC-SHA1.
    HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), md, &n);
    if (req.Header("Authorization") != "OSS " + id_ + ":" + base::Base64Encode(Raw(md, n))) {
      w.Respond(403, "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code></Error>");
      return;
    }
    // A second accepted upload to the same path replaces the first.
    objects_[req.path] = req.body;
    types_[req.path] = req.Header("Content-Type");
    w.Respond(200, "");
  }

  std::string id_, secret_;
  std::mutex mu_;
  std::map<std::string, std::string> objects_, types_;
  size_t puts_ = 0;
  kelvanto::testing::FakeHttpServer server_;  // last: stops before the state goes
};

}  // namespace kelvanto::wechat::testing
