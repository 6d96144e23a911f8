// Chunking a paper for translation: every chunk is trimmed, non-empty, at most the limit in
// characters and valid UTF-8 when the input is; only chunks of image lines are skipped.
#include "base/text.h"
#include "fuzz_check.h"
#include "ingest/translate_paper.h"

namespace kv_fuzz_translation_split {

namespace base = kelvanto::base;
namespace ingest = kelvanto::ingest;

namespace {

bool ImageLine(std::string_view line) {
  return (line.starts_with("![") && line.find("](") != std::string_view::npos && line.ends_with(")")) ||
         line.starts_with("<img ") || line.starts_with("<figure") || line.starts_with("</figure");
}

}  // namespace

KV_FUZZ_TARGET(translation_split) {
  if (size == 0) return 0;
  // The first byte picks a small limit so the cutting of long paragraphs is reached too.
  const size_t limit = data[0] % 2 == 0 ? ingest::kTranslationChunkRunes : 1 + data[0] % 64;
  const std::string_view s = kelvanto::fuzz::AsText(data + 1, size - 1);
  const bool valid = base::ValidUTF8(s);
  for (const auto& chunk : ingest::splitMarkdownForTranslation(s, limit)) {
    KV_FUZZ_CHECK(!chunk.Text.empty());
    KV_FUZZ_CHECK(base::TrimSpace(chunk.Text) == chunk.Text);
    KV_FUZZ_CHECK(!valid || base::ValidUTF8(chunk.Text));
    KV_FUZZ_CHECK(!valid || base::RuneCount(chunk.Text) <= limit);
    if (chunk.Skip) {
      size_t images = 0;
      for (const std::string& line : base::Split(chunk.Text, "\n")) {
        const std::string_view t = base::TrimSpace(line);
        if (t.empty()) continue;
        KV_FUZZ_CHECK(ImageLine(t));
        ++images;
      }
      KV_FUZZ_CHECK(images > 0);
    }
  }
  return 0;
}

}  // namespace kv_fuzz_translation_split
