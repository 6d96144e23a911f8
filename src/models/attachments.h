#pragma once
// Attachment text for prompts: a "file_base64" part becomes a short labelled block with the
// file's name, media type and, where the file reads as text, its content (PDF, DOCX and XLSX
// through text extractors; plain text inlined). Never fails: problems become notes.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "attachments/extract.h"
#include "models/message.h"

namespace kelvanto::models {

// Prompt content is cut after this many bytes.
inline constexpr std::size_t kAttachmentPromptMaxBytes = 12000;

// The attachment text of one file part; never throws, never fails.
std::string FilePartPromptText(const MessagePart& part);

// The extractors live in their own library (PDF, ZIP and XML readers stay out of this one).
using attachments::StructuredFileText;
using attachments::extractStructuredFileText;
using attachments::extractPDFText;
using attachments::extractDOCXText;
using attachments::extractXLSXText;

// Whether the bytes are to be shown as text (by media type, else valid UTF-8).
bool isLikelyTextFile(std::string_view media_type, std::string_view data);

// Cuts to the first 12000 bytes and appends the truncation line when longer.
std::string truncatePromptContent(std::string_view text);

}  // namespace kelvanto::models
