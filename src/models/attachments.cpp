/*
 * Turns one file part into the labelled prompt block that stands for it. The path is a chain of
 * early returns: missing data, undecodable base64, structured extraction, plain text, and last a
 * binary note giving the decoded size. Extracted and plain text both pass through the same length
 * cut. The public entry wraps the whole chain in a catch-all that falls back to the note for
 * undecodable data, so callers get a block even when a reader throws.
 */
#include "models/attachments.h"

#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::models {

namespace {

constexpr std::string_view kUnnamed = "未命名附件";
constexpr std::string_view kDefaultMediaType = "application/octet-stream";
constexpr std::string_view kTruncatedLine = "\n...(附件内容已截断)";

std::string EmptyNote(std::string_view name, std::string_view media_type) {
  return fmt::format("[附件]\n文件名: {}\n媒体类型: {}\n说明: 附件内容为空。", name, media_type);
}

std::string ContentForm(std::string_view name, std::string_view media_type, std::string_view text) {
  return fmt::format("[附件]\n文件名: {}\n媒体类型: {}\n内容:\n{}", name, media_type,
                     truncatePromptContent(text));
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string FilePartPromptTextUnchecked(const MessagePart& part) {
  std::string name(base::TrimSpace(part.Name));
  if (name.empty()) name = kUnnamed;
  std::string media_type(base::TrimSpace(part.MediaType));
  if (media_type.empty()) media_type = kDefaultMediaType;
  std::string_view encoded = base::TrimSpace(part.Base64);
  if (encoded.empty()) return EmptyNote(name, media_type);

  std::string data;
  if (!base::Base64Decode(encoded, &data)) {
    return fmt::format("[附件]\n文件名: {}\n媒体类型: {}\n说明: 附件内容解析失败，仅保留元信息。", name,
                       media_type);
  }

  // Must come before the text check: DOCX and XLSX media types contain "xml", so that check alone
  // would take them for plain text. A failed extraction is not final, as the raw bytes still get
  // their chance below.
  StructuredFileText structured = extractStructuredFileText(name, media_type, data);
  if (structured.ok) {
    std::string_view text = base::TrimSpace(structured.text);
    if (text.empty()) return EmptyNote(name, media_type);
    return ContentForm(name, media_type, text);
  }

  if (isLikelyTextFile(media_type, data)) {
    std::string_view text = base::TrimSpace(data);
    if (text.empty()) {
      return fmt::format("[附件]\n文件名: {}\n媒体类型: {}\n说明: 文本附件内容为空。", name, media_type);
    }
    return ContentForm(name, media_type, text);
  }
  return fmt::format(
      "[附件]\n文件名: {}\n媒体类型: {}\n大小: {} bytes\n说明: 二进制附件未内联为文本，请根据文件名和类型处理。",
      name, media_type, data.size());
}

}  // namespace

std::string FilePartPromptText(const MessagePart& part) {
  // The readers are third-party code fed with user files: nothing they throw may stop the
  // message from reaching the model.
  try {
    return FilePartPromptTextUnchecked(part);
  } catch (...) {
    std::string name(base::TrimSpace(part.Name));
    if (name.empty()) name = kUnnamed;
    std::string media_type(base::TrimSpace(part.MediaType));
    if (media_type.empty()) media_type = kDefaultMediaType;
    return fmt::format("[附件]\n文件名: {}\n媒体类型: {}\n说明: 附件内容解析失败，仅保留元信息。", name,
                       media_type);
  }
}

// The bytes are examined only when the media type settles nothing. Empty data counts as text,
// being valid UTF-8.
bool isLikelyTextFile(std::string_view media_type, std::string_view data) {
  std::string media = base::ToLower(base::TrimSpace(media_type));
  if (media.starts_with("text/")) return true;
  for (std::string_view marker :
       {"json", "xml", "yaml", "csv", "javascript", "typescript", "python", "shell"}) {
    if (Contains(media, marker)) return true;
  }
  return base::ValidUTF8(data);
}

std::string truncatePromptContent(std::string_view text) {
  if (text.size() <= kAttachmentPromptMaxBytes) return std::string(text);
  // Cut on a character boundary so the prompt stays valid UTF-8.
  std::string out(base::CutBytesAtRune(text, kAttachmentPromptMaxBytes));
  // The marker comes on top of the limit, so a cut result can be longer than
  // kAttachmentPromptMaxBytes.
  out += kTruncatedLine;
  return out;
}

}  // namespace kelvanto::models
