#include "agent/claims.h"

#include <algorithm>

#include "base/text.h"

namespace kelvanto::agent {

const std::string_view kCompletionClaimPattern =
    "(?i)(已完成|已修改|已实现|已修复|已删除|已添加|已生成|已经完成|已经修改|done|fixed|implemented)";
const std::string_view kArtifactClaimPattern =
    "(?i)(文件|路径|报告|文档|产物|artifact|file|document|report)"
    ".*(已生成|已创建|已保存|已写入|已更新|已修改|generated|created|saved|written|updated)";
const std::string_view kEvidenceURLPattern = R"(https?://[^\s"'<>]+)";
const std::string_view kSourceHeadingPattern =
    R"((?im)^\s{0,3}(?:#{1,6}\s*)?(?:来源|参考来源|引用来源|证据来源|资料来源|参考资料|references|sources)\s*[:：]?\s*$)";

// Function-local statics: compiled on first use, once, thread-safely, and never before the
// pattern texts above are initialised.
const base::Regex& completionClaimPattern() {
  static const base::Regex re = base::Regex::MustCompile(kCompletionClaimPattern);
  return re;
}
const base::Regex& artifactClaimPattern() {
  static const base::Regex re = base::Regex::MustCompile(kArtifactClaimPattern);
  return re;
}
const base::Regex& evidenceURLPattern() {
  static const base::Regex re = base::Regex::MustCompile(kEvidenceURLPattern);
  return re;
}
const base::Regex& sourceHeadingPattern() {
  static const base::Regex re = base::Regex::MustCompile(kSourceHeadingPattern);
  return re;
}

bool HasCompletionClaim(std::string_view text) { return completionClaimPattern().Match(text); }

bool HasArtifactClaim(std::string_view text) { return artifactClaimPattern().Match(text); }

std::optional<std::string> FirstEvidenceURL(std::string_view text) {
  auto m = evidenceURLPattern().FindSubmatch(text);
  if (!m) return std::nullopt;
  return std::move((*m)[0]);
}

std::optional<std::string> FirstCommandURL(std::string_view text) {
  std::optional<std::string> url = FirstEvidenceURL(text);
  if (!url) return url;
  // Trailing punctuation that ends a sentence or an argument, ASCII and full-width.
  constexpr char32_t kTrailing[] = {U'\\', U'.',  U',',  U';',  U':',  U'!',  U'?',
                                    U'，', U'。', U'；', U'：', U'、', U'！', U'？'};
  std::string_view s = *url;
  while (!s.empty()) {
    // Find the start of the last rune: step back over UTF-8 continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t width = 0;
    char32_t r = base::DecodeRune(s, start, &width);
    if (start + width != s.size()) break;  // not one valid rune at the end
    if (std::find(std::begin(kTrailing), std::end(kTrailing), r) == std::end(kTrailing)) break;
    s.remove_suffix(width);
  }
  return std::string(s);
}

std::vector<std::pair<size_t, size_t>> SourceHeadingMatches(std::string_view text) {
  return sourceHeadingPattern().FindAllIndex(text);
}

}  // namespace kelvanto::agent
