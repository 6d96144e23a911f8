#include "tools/system/output.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "models/markup_html.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::system {

namespace {

const base::Regex& CLIXMLErrorPattern() {
  static const base::Regex re = base::Regex::MustCompile(R"((?s)<S S="Error">(.*?)</S>)");
  return re;
}

// Lines split at "\n", each trimmed, blank ones dropped.
std::vector<std::string> NonBlankLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The text without a UTF-8 sequence that the cap cut short at its end. Left in, it would make
// the whole output invalid UTF-8, and the GBK decoding meant for other output would then turn
// correct Chinese text into nonsense. Only UTF-8 output loses the tail: when the rest is not
// valid UTF-8 the output is GBK, whose last byte (0x81..0xFE) may look like a lead byte.
std::string_view WithoutCutRune(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need <= back) return s;
    std::string_view head = s.substr(0, s.size() - back);
    return base::ValidUTF8(head) ? head : s;
  }
  return s;
}

}  // namespace

void LimitedBuffer::Write(std::string_view chunk) {
  if (limit_ <= 0) return;
  int64_t room = limit_ - static_cast<int64_t>(data_.size());
  if (room <= 0) {
    if (!chunk.empty()) truncated_ = true;
    return;
  }
  if (room < static_cast<int64_t>(chunk.size())) {
    data_.append(chunk.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
    return;
  }
  data_.append(chunk);
}

std::string LimitedBuffer::Text() const {
  if (!truncated_) return data_;
  return std::string(WithoutCutRune(data_)) + std::string(kTruncatedMarker);
}

std::string decodeGBKIfNeeded(std::string_view text) {
  if (text.empty() || base::ValidUTF8(text)) return std::string(text);
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string in(text);
  std::string out(in.size() * 2 + 16, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  bool ok = true;
  while (src_left > 0) {
    if (::iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      size_t used = static_cast<size_t>(dst - out.data());
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: not GBK
    break;
  }
  ::iconv_close(cd);
  if (!ok) return std::string(text);
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

bool isPowerShellCLIXMLProgressLine(std::string_view line) {
  if (line.starts_with("#< CLIXML")) return true;
  if (line.find("<Objs") == std::string_view::npos ||
      line.find("schemas.microsoft.com/powershell/2004/04") == std::string_view::npos) {
    return false;
  }
  for (std::string_view mark : {std::string_view(R"(<Obj S="progress")"), std::string_view(R"(<PR N="Record">)"),
                                std::string_view("<AV>"), std::string_view("正在准备首次使用模块"),
                                std::string_view("Preparing modules for first use")}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::string decodePowerShellCLIXMLErrors(std::string_view text) {
  std::vector<std::string> kept;
  for (const auto& groups : CLIXMLErrorPattern().FindAllSubmatch(text)) {
    std::string s = models::UnescapeHTML(groups[1]);
    s = base::ReplaceAll(s, "_x000D__x000A_", "\n");
    s = base::ReplaceAll(s, "x000D__x000A_", "\n");
    s = base::ReplaceAll(s, "x000D__x000A", "\n");
    for (std::string& line : NonBlankLines(s)) kept.push_back(std::move(line));
  }
  return std::string(base::TrimSpace(base::Join(kept, "\n")));
}

std::string stripPowerShellCLIXMLProgress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  if (t.find("#< CLIXML") == std::string_view::npos && t.find("<Objs Version=") == std::string_view::npos) {
    return std::string(t);
  }
  std::string errors = decodePowerShellCLIXMLErrors(t);
  if (!errors.empty()) return errors;
  std::vector<std::string> kept;
  for (std::string& line : NonBlankLines(t)) {
    if (!isPowerShellCLIXMLProgressLine(line)) kept.push_back(std::move(line));
  }
  return std::string(base::TrimSpace(base::Join(kept, "\n")));
}

std::string cleanCommandOutputForRuntime(std::string_view text) {
  std::string s(base::TrimSpace(text));
  s = decodeGBKIfNeeded(s);
  s = stripPowerShellCLIXMLProgress(s);
  // The repair of damaged Windows folder names and the slashing of a lone Windows path are
  // left out: Linux output has no drive paths, and the repair would rewrite tab-separated
  // text ("id<TAB>employee" holds the damaged form of "\temp").
  return std::string(base::TrimSpace(s));
}

std::string displayPathForToolResult(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return "";
  return base::ReplaceAll(workspace::RepairDecodedWindowsPathEscapes(t), "\\", "/");
}

}  // namespace kelvanto::tools::system
