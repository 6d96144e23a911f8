#include "literature/embedding.h"

#include "base/json.h"
#include "base/secret_mask.h"
#include "base/text.h"
#include "httpclient/client.h"

namespace kelvanto::literature {

OpenAIEmbeddingClient::OpenAIEmbeddingClient(std::string_view base_url, std::string_view api_key)
    : base_url_(base::TrimSpace(base_url)), api_key_(base::TrimSpace(api_key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

namespace {

Result<std::vector<float>> ParseVector(const base::Json* emb) {
  std::vector<float> out;
  if (emb != nullptr && !emb->is_null()) {
    if (!emb->is_array()) return Err("decode embedding response: embedding is not a list");
    out.reserve(emb->size());
    for (const base::Json& x : *emb) {
      if (!x.is_number()) return Err("decode embedding response: embedding holds a non-number");
      out.push_back(static_cast<float>(x.get<double>()));
    }
  }
  if (out.empty()) return Err("embedding response is empty");
  return out;
}

// The reply's "data" list, or the service's own error.
Result<const base::Json*> ReplyData(const base::Json& j) {
  if (!j.is_object()) return Err("decode embedding response: not an object");
  if (const base::Json* e = base::ExactMember(j, "error"); e != nullptr && e->is_object()) {
    if (const base::Json* m = base::ExactMember(*e, "message"); m != nullptr && m->is_string()) {
      const std::string msg(base::TrimSpace(m->get<std::string>()));
      if (!msg.empty()) return Err("embedding error: {}", msg);
    }
  }
  const base::Json* data = base::ExactMember(j, "data");
  if (data != nullptr && !data->is_null() && !data->is_array()) return Err("decode embedding response: data is not a list");
  if (data == nullptr || data->is_null() || data->empty()) return Err("embedding response is empty");
  return data;
}

const base::Json* EmbeddingOf(const base::Json& item) {
  return item.is_object() ? base::ExactMember(item, "embedding") : nullptr;
}

// Statuses that answer the caller, not the list: a bad key, no access, too many requests.
// Every other refusal of a list (400, 413, 500, …) may be the list's, and one text at a time
// is what every service takes.
bool RefusesTheCaller(int status) { return status == 401 || status == 403 || status == 429; }

}  // namespace

Result<std::vector<float>> ParseEmbeddingReply(std::string_view body) {
  const base::Json j = KV_TRY(base::ParseJson(body));
  const base::Json* data = KV_TRY(ReplyData(j));
  return ParseVector(EmbeddingOf((*data)[0]));
}

Result<std::vector<std::vector<float>>> ParseEmbeddingBatchReply(std::string_view body, size_t count) {
  const base::Json j = KV_TRY(base::ParseJson(body));
  const base::Json* data = KV_TRY(ReplyData(j));
  if (data->size() != count) return Err("embedding response holds {} vectors for {} texts", data->size(), count);
  std::vector<std::vector<float>> out(count);
  for (size_t i = 0; i < data->size(); ++i) {
    const base::Json& item = (*data)[i];
    size_t at = i;
    const base::Json* index = item.is_object() ? base::ExactMember(item, "index") : nullptr;
    if (index == nullptr || index->is_null()) {
      // The order of a list is no promise: a vector placed by it could be another text's.
      if (count > 1) return Err("decode embedding response: a vector without its index among {} texts", count);
    } else {
      if (!index->is_number_integer() || index->get<int64_t>() < 0 || index->get<uint64_t>() >= count) {
        return Err("decode embedding response: index {} is not one of the {} texts", base::DumpJson(*index), count);
      }
      at = index->get<size_t>();
    }
    if (!out[at].empty()) return Err("decode embedding response: index {} answered twice", at);
    out[at] = KV_TRY(ParseVector(EmbeddingOf(item)));
  }
  return out;
}

Status OpenAIEmbeddingClient::CheckSettings(std::string_view model) const {
  if (base_url_.empty()) return Err("embedding base url is required");
  if (api_key_.empty()) return Err("embedding api key is required");
  if (model.empty()) return Err("embedding model is required");
  return Ok();
}

Result<OpenAIEmbeddingClient::Reply> OpenAIEmbeddingClient::Post(const Context& ctx, std::string_view model,
                                                                 const base::Json& input) const {
  httpclient::Request req = httpclient::NewRequest(
      "POST", base_url_ + "/embeddings", base::DumpJson(base::Json{{"model", model}, {"input", input}}));
  req.SetHeader("Authorization", "Bearer " + api_key_);
  req.SetHeader("Content-Type", "application/json");
  const httpclient::Client client = httpclient::NewNoKeepAliveTransport({.timeout = std::chrono::seconds(120)});
  // The body is cut at the cap rather than refused: what arrives later is read and dropped.
  std::string body;
  const httpclient::Response head = KV_TRY(client.Stream(
      ctx, req, [](const httpclient::Response&) { return Ok(); },
      [&body](std::string_view chunk) {
        if (body.size() < kEmbeddingMaxBodyBytes) body.append(chunk.substr(0, kEmbeddingMaxBodyBytes - body.size()));
        return Ok();
      }));
  return Reply{head.ok(), head.status, head.reason, std::move(body)};
}

// What a reply may echo of the request: the key, and what the address carries.
base::SecretSet OpenAIEmbeddingClient::Secrets() const {
  return base::SecretSet().URL(base_url_).Header("Bearer " + api_key_);
}

Error OpenAIEmbeddingClient::StatusError(const Reply& r) const {
  const std::string status = r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
  // Masked before the cut, so no piece of a key survives at the cut's edge. A refusal's body
  // can be a page or a dump of any size, and the error goes into the task and the log.
  const std::string body = Secrets().Mask(base::TrimSpace(r.body));
  return Error(fmt::format("embedding status {}: {}", status, base::QuotedStartOf(body, kEmbeddingErrorQuoteBytes)));
}

Result<std::vector<float>> OpenAIEmbeddingClient::Embed(const Context& ctx, std::string_view raw_text,
                                                        std::string_view raw_model) {
  const std::string text(base::TrimSpace(raw_text));
  const std::string model(base::TrimSpace(raw_model));
  if (text.empty()) return std::vector<float>{};
  KV_TRY(CheckSettings(model));
  const Reply reply = KV_TRY(Post(ctx, model, text));
  if (!reply.ok) return std::unexpected(StatusError(reply));
  auto parsed = ParseEmbeddingReply(reply.body);
  if (!parsed) return std::unexpected(Secrets().Mask(parsed.error()));
  return parsed;
}

Result<std::vector<std::vector<float>>> EmbeddingClient::EmbedBatch(const Context& ctx,
                                                                    const std::vector<std::string>& texts,
                                                                    std::string_view model) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(KV_TRY(Embed(ctx, text, model)));
  return out;
}

Result<std::vector<std::vector<float>>> OpenAIEmbeddingClient::EmbedBatch(const Context& ctx,
                                                                          const std::vector<std::string>& texts,
                                                                          std::string_view raw_model) {
  const std::string model(base::TrimSpace(raw_model));
  std::vector<std::vector<float>> out(texts.size());
  // The positions of the texts that need a vector, in batches.
  std::vector<size_t> batch;
  size_t batch_bytes = 0;
  auto flush = [&]() -> Status {
    if (batch.empty()) return Ok();
    base::Json input = base::Json::array();
    for (size_t i : batch) input.push_back(base::TrimSpace(texts[i]));
    Result<std::vector<std::vector<float>>> got = std::unexpected(Error("no request"));
    if (batch.size() > 1) {
      // A list refused in any way (a status, a reply that does not place every vector, a
      // connection dropped) is asked again one text at a time.
      if (Result<Reply> reply = Post(ctx, model, input); !reply) {
        if (ctx.Done()) return std::unexpected(reply.error());
      } else if (reply->ok) {
        got = ParseEmbeddingBatchReply(reply->body, batch.size());
      } else if (RefusesTheCaller(reply->status)) {
        return std::unexpected(StatusError(*reply));
      }
    }
    if (got) {
      for (size_t k = 0; k < batch.size(); ++k) out[batch[k]] = std::move((*got)[k]);
    } else {
      for (size_t i : batch) out[i] = KV_TRY(Embed(ctx, texts[i], model));
    }
    batch.clear();
    batch_bytes = 0;
    return Ok();
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = base::TrimSpace(texts[i]);
    if (text.empty()) continue;
    if (batch.empty()) KV_TRY(CheckSettings(model));
    if (!batch.empty() && (batch.size() == kEmbeddingBatchTexts || batch_bytes + text.size() > kEmbeddingBatchBytes)) {
      KV_TRY(flush());
    }
    batch.push_back(i);
    batch_bytes += text.size();
  }
  KV_TRY(flush());
  return out;
}

}  // namespace kelvanto::literature
