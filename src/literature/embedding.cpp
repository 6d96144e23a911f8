#include "literature/embedding.h"

#include "base/json.h"
#include "base/text.h"
#include "httpclient/client.h"

namespace kelvanto::literature {

OpenAIEmbeddingClient::OpenAIEmbeddingClient(std::string_view base_url, std::string_view api_key)
    : base_url_(base::TrimSpace(base_url)), api_key_(base::TrimSpace(api_key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::vector<float>> ParseEmbeddingReply(std::string_view body) {
  const base::Json j = KV_TRY(base::ParseJson(body));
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
  const base::Json& first = (*data)[0];
  const base::Json* emb = first.is_object() ? base::ExactMember(first, "embedding") : nullptr;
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

Result<std::vector<float>> OpenAIEmbeddingClient::Embed(const Context& ctx, std::string_view raw_text,
                                                        std::string_view raw_model) {
  const std::string text(base::TrimSpace(raw_text));
  const std::string model(base::TrimSpace(raw_model));
  if (text.empty()) return std::vector<float>{};
  if (base_url_.empty()) return Err("embedding base url is required");
  if (api_key_.empty()) return Err("embedding api key is required");
  if (model.empty()) return Err("embedding model is required");

  httpclient::Request req =
      httpclient::NewRequest("POST", base_url_ + "/embeddings", base::DumpJson(base::Json{{"model", model}, {"input", text}}));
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
  if (!head.ok()) {
    const std::string status = head.reason.empty() ? std::to_string(head.status)
                                                   : std::to_string(head.status) + " " + head.reason;
    return Err("embedding status {}: {}", status, base::TrimSpace(body));
  }
  return ParseEmbeddingReply(body);
}

}  // namespace kelvanto::literature
