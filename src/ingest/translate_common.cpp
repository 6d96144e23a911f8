// The shared pieces of the reading aids.
#include "ingest/translate_common.h"

#include <cmath>
#include <system_error>

#include "base/json.h"
#include "base/text.h"
#include "ingest/options.h"
#include "literature/service.h"
#include "literature/text.h"

namespace kelvanto::ingest {

namespace fs = std::filesystem;

// Supplies the helpers the reading aids lean on: it cleans up options, sizes a model reply, names
// and places translation files and delivers progress events. The functions keep no state between
// calls. The longest path runs through paperTranslationPath, which takes a folder from the paper's
// record, lets pathInsideDir decide whether it may be used, and builds the file name with
// safeFileStem. literatureInteractiveMaxTokens works apart from these, from estimated token counts
// and the model's profile.
literature::TranslationOptions normalizeTranslationOptions(std::string_view model, int max_concurrency) {
  if (max_concurrency < 1 || max_concurrency > literature::kMaxTranslationConcurrency) {
    max_concurrency = literature::kMaxTranslationConcurrency;
  }
  return {.Model = base::TrimmedString(model), .MaxConcurrency = max_concurrency};
}

// The order matters: outer blanks go first, then outer dots, then characters are replaced and
// blanks joined, so " ..a/b:  c. " becomes "a_b_ c". Text made only of dots gives an empty stem,
// which the caller has to handle.
std::string safeFileStem(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string replaced;
  replaced.reserve(s.size());
  // Going byte by byte is enough: the replaced characters are ASCII and cannot occur inside a
  // multi-byte UTF-8 sequence.
  for (char c : s) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        replaced += '_';
        break;
      default:
        replaced += c;
    }
  }
  // Runs of (Unicode) white space become one blank.
  std::string joined;
  bool in_space = false;
  for (size_t i = 0; i < replaced.size();) {
    size_t width = 1;
    const char32_t r = base::DecodeRune(replaced, i, &width);
    if (base::IsSpaceRune(r)) {
      in_space = true;
    } else {
      // The blank is written only once a later visible character arrives, so white space at either
      // end leaves none.
      if (in_space && !joined.empty()) joined += ' ';
      in_space = false;
      joined.append(replaced, i, width);
    }
    i += width;
  }
  if (base::RuneCount(joined) > 120) joined = base::TruncateRunes(joined, 120);
  // 120 Chinese characters are 360 bytes: more than one name may hold.
  return base::TrimmedString(literature::CutFileStem(joined));
}

int64_t metadataInt(const base::Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return 0;
  const base::Json* v = base::ExactMember(metadata, key);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // 9.2e18 lies just below 2^63, so a value that passes fits int64_t; casting a larger one would
    // be undefined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    size_t i = 0;
    bool negative = false;
    // One optional sign, then digits up to the first other character: "12abc" gives 12, "-7" gives
    // -7, and " 12" gives 0 because blanks are not skipped.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t out = 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      if (out > (INT64_MAX - (s[i] - '0')) / 10) return 0;  // does not fit: no integer
      out = out * 10 + (s[i] - '0');
    }
    if (digits == 0) return 0;
    return negative ? -out : out;
  }
  return 0;
}

namespace {

// Counts 2.5 characters per token, cut to a whole number, plus one: 10 characters give 5.
int64_t EstimateTokens(std::string_view text) {
  const size_t runes = base::RuneCount(text);
  if (runes == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(runes) / 2.5) + 1;
}

}  // namespace

// With a context of 8192, a prompt of 5000 characters counts as 2001 tokens and leaves a room of
// 5167 after the 1024 held back. An input of 2500 characters counts as 1001 and asks for 3202,
// which is the result unless the cap or the profile's output limit is lower.
int literatureInteractiveMaxTokens(std::string_view model, std::string_view prompt, std::string_view input,
                                   int cap) {
  const MarkdownModelProfile profile = markdownProfileForModel(model);
  const int64_t context = profile.ContextTokens < 1 ? 8192 : profile.ContextTokens;
  const int64_t max_out = profile.MaxOutputTokens;
  const int64_t p = EstimateTokens(prompt);
  const int64_t in = EstimateTokens(input);
  const int64_t want = std::min({max_out, static_cast<int64_t>(cap), std::max<int64_t>(1200, 2 * in + 1200)});
  const int64_t room = context - p - 1024;
  int64_t m = (room > 0 && want > room) ? room : want;
  m = std::min(m, max_out);
  if (m < 800) m = (room >= 1 && room <= 799) ? room : 800;
  // The cap is applied last and so beats the floor of 256: a room of 167 is raised to 256, but a
  // cap of 100 still returns 100.
  return static_cast<int>(std::min<int64_t>(cap, std::max<int64_t>(256, m)));
}

bool pathInsideDir(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec || d.empty()) return false;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec || p.empty()) return false;
  auto di = d.begin();
  auto pi = p.begin();
  // Whole path components are compared, so "/docs2/a" does not count as inside "/docs", as a plain
  // text prefix would suggest.
  for (; di != d.end(); ++di, ++pi) {
    if (di->empty() && std::next(di) == d.end()) break;  // a trailing separator of the folder
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

std::string paperFileLabel(const literature::Paper& paper) {
  std::string label = base::TrimmedString(paper.FileName);
  if (label.empty()) label = base::TrimmedString(paper.Title);
  return label;
}

namespace {

// The part of the name from its last dot after the last separator; empty without one.
std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t sep = name.find_last_of("/\\");
  // In "v1.2/draft" the last dot belongs to the folder, so the name has no extension.
  if (sep != std::string_view::npos && sep > dot) return {};
  return name.substr(dot);
}

// A bare file name has no parent and gives an empty folder, which sends paperTranslationPath to
// files_dir.
std::string FolderOf(std::string_view file) {
  return fs::path(std::string(file)).parent_path().string();
}

}  // namespace

Result<fs::path> paperTranslationPath(const literature::Paper& paper, const fs::path& files_dir) {
  const base::Json& metadata = paper.Metadata;
  std::string folder;
  const std::string markdown_path = literature::MetadataString(metadata, {"markdownPath"});
  const std::string file_path = base::TrimmedString(paper.FilePath);
  // The first candidate that names a folder decides, but only inside the documents folder.
  const std::string candidate = !markdown_path.empty() ? FolderOf(markdown_path)
                                : !file_path.empty()   ? FolderOf(file_path)
                                                       : std::string();
  // A non-empty markdownPath settles the candidate alone; if its folder is refused here, files_dir
  // is used and FilePath is not tried.
  if (!base::IsBlank(candidate) && !base::IsBlank(files_dir.string()) && pathInsideDir(candidate, files_dir)) {
    folder = candidate;
  } else {
    folder = files_dir.string();
  }
  if (base::IsBlank(folder)) return Err("literature files directory is empty");

  const std::string file_name = base::TrimmedString(paper.FileName);
  std::string base_name = file_name;
  if (base_name.empty()) base_name = base::TrimmedString(paper.Title);
  if (base_name.empty()) base_name = base::TrimmedString(paper.ID);
  // The extension comes from the file name only, so a title such as "Study 2.1" used in its place
  // keeps its ".1".
  const std::string_view ext = Extension(file_name);
  if (!ext.empty() && base_name.size() >= ext.size() &&
      std::string_view(base_name).substr(base_name.size() - ext.size()) == ext) {
    base_name.resize(base_name.size() - ext.size());
  }
  std::string stem = safeFileStem(base_name);
  // The id stands in for an unusable name; it goes through the same rule, so an id holding
  // separators cannot lead the file out of its folder.
  if (stem.empty()) stem = safeFileStem(paper.ID);
  if (stem.empty()) stem = "paper";
  // "Smith 2020.pdf" ends up as "Smith 2020.translated.zh.md". loadPaperTranslationCache looks for
  // the same name, so changing this rule hides saved files that the metadata does not point to.
  return (fs::path(folder) / (stem + ".translated.zh.md")).lexically_normal();
}

void emitTranslationEvent(const literature::Service& lib, TranslationEvent event) {
  emitTranslationEvent(lib.TranslationEventNotifier(), std::move(event));
}

// Without a notifier the event is dropped. A time already set by the caller is kept.
void emitTranslationEvent(const literature::TranslationNotifier& notify, TranslationEvent event) {
  if (!notify) return;
  if (event.updatedAt.empty()) event.updatedAt = literature::NowText();
  notify(base::Json(event));
}

}  // namespace kelvanto::ingest
