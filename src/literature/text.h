#pragma once
// Pure text routines of the literature library: chunks, DOI and file-hash keys, term sets
// and similarity, the full-text query, snippets, note headers and the checks on names that
// become folders and files. No state; safe from any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvanto::literature {

inline constexpr size_t kChunkBytes = 1200;

// White space collapsed, then cut into pieces of at most kChunkBytes bytes: at the last blank
// of the window when it lies in its second half, else at the window's end moved back to a
// character boundary. Invalid UTF-8 is replaced first, so every chunk is valid UTF-8.
std::vector<std::string> ChunkText(std::string_view text);
// Characters / 2, at least 1 for a non-empty chunk.
int64_t ChunkTokenCount(std::string_view chunk);

// The bare DOI with ASCII letters in lower case: resolver addresses (with or without scheme,
// "www." or "dx."), "doi:", "doi：" and "doi " prefixes, pairs of quotes or angle brackets
// around it and trailing full-width punctuation removed; percent escapes decoded in a resolver
// address only, and only where they spell characters (the key stays valid UTF-8). Every other character is kept, so distinct DOIs keep distinct keys and a key
// is its own key. Empty unless the rest is a DOI ("10.", digit groups, "/", a suffix without
// blanks): a placeholder such as "N/A" is no key.
std::string NormalizeDOIForDedupe(std::string_view doi);
// Lower case, trimmed, without a leading "sha256:".
std::string NormalizeFileHash(std::string_view hash);
// Title, abstract, content text and the Markdown's text joined by line feeds, at most 12000
// characters.
std::string PaperTextForSimilarity(std::string_view title, std::string_view abstract,
                                   std::string_view content_text, std::string_view markdown);
// Lower-cased runs of letters, digits, "_" and "-", trimmed of "_" and "-", of at least three
// characters.
std::set<std::string> SimilarityTermSet(std::string_view text);
// The same terms with the number of times each occurs.
std::map<std::string, size_t> SimilarityTermCounts(std::string_view text);
// The stored hash of one term (FNV-1a of its bytes).
uint64_t SimilarityTermHash(std::string_view term);
// Overlap coefficient of the two texts' term sets; 0 when either is empty.
double PaperTextSimilarity(std::string_view a, std::string_view b);
// The term set as sorted, distinct 64-bit hashes of its terms (FNV-1a; stored, so it never
// changes): the form the duplicate check keeps per paper.
std::vector<uint64_t> SimilarityTermHashes(std::string_view text);
// Whether two term sets are of comparable size (the smaller at least kComparableTerms of the
// larger) and large enough to say something (kMinSimilarityTerms each): a short text contained
// in a long one is no duplicate of it, and two titles alike are not one paper.
inline constexpr double kComparableTerms = 0.8;
inline constexpr size_t kMinSimilarityTerms = 40;
bool ComparableTermCounts(size_t a, size_t b);
// The duplicate similarity of two sorted hash sets: their overlap coefficient when both are
// non-empty and of comparable size, else 0.
double DuplicateTermSimilarity(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
// What the duplicate check keeps of a paper beside it: a sketch of its term hashes (one byte
// per bucket, 255 meaning "255 or more"), whose bucket-wise minimum bounds the common terms of
// two papers from above, and the hashes as little-endian 8-byte words.
inline constexpr size_t kTermSketchBuckets = 512;
std::string TermSketch(const std::vector<uint64_t>& terms);
// The bound on the common terms of two sketched sets; `unknown` when a sketch is malformed or
// a bucket is saturated.
size_t TermOverlapBound(std::string_view a, std::string_view b, size_t unknown);
std::string EncodeTermHashes(const std::vector<uint64_t>& terms);
std::vector<uint64_t> DecodeTermHashes(std::string_view bytes);
// Every blank-separated word as a quoted phrase (quotes doubled), joined by " OR ": no word
// is ever read as query syntax. A NUL byte separates words too. Empty for a blank query. The
// query is width-folded as the index is; each run of three or more CJK characters also adds
// its two-character pieces as phrases. Repeated phrases are given once.
std::string FtsQuery(std::string_view query);
// The phrases of FtsQuery, unquoted: the words, then the two-character pieces.
std::vector<std::string> FtsPhrases(std::string_view query);
// Whether the query has any word to search for (FtsPhrases is not empty): blank text and NUL
// bytes have none.
bool HasQueryWords(std::string_view query);
// 1 − 1/(|rank|+1).
double ScoreFromRank(double rank);
// The first place where the needle occurs in the text, characters compared case-folded and
// width-folded (NFKC): its byte range in the text as given. An empty needle is found at 0.
std::optional<std::pair<size_t, size_t>> FindFolded(std::string_view text, std::string_view needle);
// Text around the query in the first non-blank of abstract and content (60 bytes before, 120
// after, on character boundaries), else its first 180 characters with "..." when longer.
std::string Snippet(std::string_view query, std::string_view abstract, std::string_view content_text);
// The window of one field around the first needle found in it (FindFolded): `before` bytes
// before and `after` bytes behind it, widened to whole characters and trimmed; without any
// the field's first `max_runes` characters with "..." when longer.
std::string SnippetWindow(std::string_view field, std::span<const std::string> needles, size_t before, size_t after,
                          size_t max_runes);
std::string SnippetWindow(std::string_view field, std::string_view query, size_t before, size_t after,
                          size_t max_runes);

// Up to `size` bytes of the trimmed text from size/3 bytes before the query (FindFolded) on
// character boundaries; without the query the first `size` characters, "..." when longer.
std::string SnippetText(std::string_view text, std::string_view query, size_t size);

// A paper identifier names one folder: no separator, no NUL, not "." or "..".
Status CheckPaperID(std::string_view id);
// The last path element of a file name; refused when it is empty, ".", ".." or holds NUL.
// Cut to fit as FitFileName does.
Result<std::string> StoredFileName(std::string_view name);
// Stored files are named after the user's files, whose names (a title copied from a database)
// can exceed what a file system takes in one name (255 bytes; 85 Chinese characters). Names
// are cut between characters to kMaxStoredNameBytes, which leaves room for the names made
// from them (the Markdown, the translations, a temporary copy while one is written). The
// user's own name stays in the records.
inline constexpr size_t kMaxStoredNameBytes = 180;
// The stem cut to `room` bytes, trailing blanks and dots dropped.
std::string CutFileStem(std::string_view stem, size_t room = kMaxStoredNameBytes);
// The name with its stem cut so that the whole fits kMaxStoredNameBytes; a short extension
// (up to 16 bytes, as ".pdf") is kept.
std::string FitFileName(std::string_view name);
// The text with the folder's path replaced by "文献目录": errors the user sees name files
// inside the documents folder, not where that folder is.
std::string WithoutFolder(std::string_view text, const std::filesystem::path& folder);

// Notes: the stored text with its one-line header, and the header read back.
struct NoteFields {
  std::string kind = "note";
  std::string sourceText{}, location{}, markdown{};
};
// "annotation" stays; anything else (blank included) is "note".
std::string NormalizeNoteKind(std::string_view kind);
std::string EncodeNoteMarkdown(const NoteFields& note);
NoteFields DecodeNoteMarkdown(std::string_view stored);
// A line of OCR text without the mark of a page header or footer ("[OCR-METADATA-ONLY
// page-header]" / "…page-footer]"), trimmed; `stamped` says whether it carried one.
std::string_view WithoutPageStamp(std::string_view line, bool& stamped);

// UTC RFC 3339 with milliseconds, trailing zeros (and the point) dropped.
std::string NoteTimeText(int64_t unix_ms);
// RFC 3339 (any offset) or "YYYY-MM-DD HH:MM:SS" read as UTC; 0 for anything else.
int64_t TimeTextMillis(std::string_view text);

}  // namespace kelvanto::literature
