/*
 * Puts the article editor's calls under their method names and passes them to the wechat
 * functions. Upload and status first work out the effective store settings from the live
 * configuration and the secrets, anew at each call, so a changed setting counts from the next call
 * on. The one state kept here is the cancel function of a watch, guarded by its own mutex.
 */
#include "app/article_service.h"

#include "app/config_service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "rpc/binder.h"
#include "secrets/refs.h"
#include "wechat/article.h"

namespace kelvanto::app {

void ArticleService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "UploadWechatOssFile", this, &ArticleService::UploadWechatOssFile);
  rpc::Bind(b, "WechatOssStatus", this, &ArticleService::WechatOssStatus);
  rpc::Bind(b, "WatchWechatMarkdownSource", this, &ArticleService::WatchWechatMarkdownSource);
  rpc::Bind(b, "ReadMarkdownFromMorvanePath", this, &ArticleService::ReadMarkdownFromMorvanePath);
  rpc::Bind(b, "ResolveMorvaneMarkdownFilePath", this, &ArticleService::ResolveMorvaneMarkdownFilePath);
}

void ArticleService::Stop(const Context&) { cancelWatch(); }

void ArticleService::cancelWatch() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(watchMu_);
    cancel = std::move(watchCancel_);
    // A moved-from std::function has an unspecified value, so it is emptied by hand; a second
    // cancel then finds nothing to call.
    watchCancel_ = nullptr;
  }
  // Called on the local copy with the mutex released, so a cancel function that comes back into
  // this service cannot deadlock.
  if (cancel) cancel();
}

Result<base::Json> ArticleService::UploadWechatOssFile(const Context& ctx, std::string_view path) {
  auto live = config_.LiveOrDefault();
  const config::WechatOssConfig effective = secrets::effectiveWechatOssConfig(*config_.Secrets(), *live);
  // Both the settings as configured and the effective ones are passed; `live` stays in scope
  // because the former are read out of it.
  return wechat::UploadWechatOssFile(ctx, path, live->app.wechatOss, effective);
}

base::Json ArticleService::WechatOssStatus() {
  auto live = config_.LiveOrDefault();
  return wechat::WechatOssStatus(secrets::effectiveWechatOssConfig(*config_.Secrets(), *live));
}

void ArticleService::WatchWechatMarkdownSource(std::string_view path) {
  // An earlier watch is dropped whatever the path is; a blank path asks for no more than that and
  // is not logged.
  cancelWatch();
  if (!base::IsBlank(path)) log::Debug().Str("path", path).Msg("wechat watch: disabled");
}

Result<std::string> ArticleService::ReadMarkdownFromMorvanePath(std::string_view address) {
  return wechat::ReadMarkdownFromMorvanePath(address);
}

Result<std::string> ArticleService::ResolveMorvaneMarkdownFilePath(std::string_view address) {
  return wechat::resolveMorvaneMarkdownPath(address);
}

}  // namespace kelvanto::app
