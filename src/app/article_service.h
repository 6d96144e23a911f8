#pragma once
// The article editor's methods (wechat/article.h): image upload to the object store, the
// upload settings' status, "morvane://" Markdown files, and the file watch that is off.
//
// The key pair is read from the Secret Service through the configuration's references at
// each call and never logged.
//
// Thread safety: every method may be called from any thread.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/service.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::app {

class ConfigService;

class ArticleService final : public Service {
 public:
  explicit ArticleService(ConfigService& config) : config_(config) {}
  void Register(rpc::Bindings& b) override;
  // Cancels a held watch.
  void Stop(const Context& ctx) override;

  Result<base::Json> UploadWechatOssFile(const Context& ctx, std::string_view path);
  base::Json WechatOssStatus();
  void WatchWechatMarkdownSource(std::string_view path);
  Result<std::string> ReadMarkdownFromMorvanePath(std::string_view address);
  Result<std::string> ResolveMorvaneMarkdownFilePath(std::string_view address);

 private:
  void cancelWatch();
  ConfigService& config_;
  std::mutex watchMu_;
  std::function<void()> watchCancel_;  // never set: watching is off
};

}  // namespace kelvanto::app
