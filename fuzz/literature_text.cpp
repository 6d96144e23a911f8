// The literature text routines on arbitrary bytes: chunks are valid UTF-8 of at most 1200
// bytes, keys and term sets stay valid text, similarity stays in 0..1, and note headers read
// back what was written.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "fuzz_check.h"
#include "literature/sameness.h"
#include "literature/text.h"

namespace kv_fuzz_literature_text {

namespace base = kelvanto::base;
namespace lit = kelvanto::literature;

namespace {

bool HasAsciiUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

KV_FUZZ_TARGET(literature_text) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  const bool valid = base::ValidUTF8(s);

  for (const std::string& chunk : lit::ChunkText(s)) {
    KV_FUZZ_CHECK(!chunk.empty() && chunk.size() <= lit::kChunkBytes);
    KV_FUZZ_CHECK(base::ValidUTF8(chunk));
    KV_FUZZ_CHECK(base::TrimSpace(chunk) == chunk);
    KV_FUZZ_CHECK(lit::ChunkTokenCount(chunk) >= 1);
  }

  const std::string doi = lit::NormalizeDOIForDedupe(s);
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(doi));
  KV_FUZZ_CHECK(!HasAsciiUpper(doi));
  KV_FUZZ_CHECK(lit::NormalizeDOIForDedupe(doi) == doi);  // a key is its own key
  const std::string hash = lit::NormalizeFileHash(s);
  KV_FUZZ_CHECK(!hash.starts_with("sha256:") || lit::NormalizeFileHash(hash) != hash || hash == "sha256:");

  const auto terms = lit::SimilarityTermSet(s);
  for (const std::string& t : terms) {
    KV_FUZZ_CHECK(base::RuneCount(t) >= 3);
    KV_FUZZ_CHECK(!valid || base::ValidUTF8(t));
    KV_FUZZ_CHECK(t.front() != '_' && t.front() != '-' && t.back() != '_' && t.back() != '-');
  }
  const size_t half = size / 2;
  const double sim = lit::PaperTextSimilarity(s.substr(0, half), s.substr(half));
  KV_FUZZ_CHECK(sim >= 0 && sim <= 1 && !std::isnan(sim));
  KV_FUZZ_CHECK(terms.empty() || lit::PaperTextSimilarity(s, s) == 1);

  // Valid text cut between characters stays valid in the snippet (a cut inside a character
  // would make invalid pieces of valid input).
  const std::string_view query = base::CutBytesAtRune(s, size % 7);
  const std::string_view abstract = base::CutBytesAtRune(s, half);
  const std::string snippet = lit::Snippet(query, abstract, s.substr(abstract.size()));
  KV_FUZZ_CHECK(!valid || base::ValidUTF8(snippet));

  // A note from three parts of the input, written and read back.
  const std::string text = base::ToValidUTF8(s);
  const size_t a = base::CutBytesAtRune(text, text.size() / 3).size();
  const size_t b = base::CutBytesAtRune(text, 2 * text.size() / 3).size();
  lit::NoteFields note{.kind = lit::NormalizeNoteKind(size % 2 ? "annotation" : "note"),
                       .sourceText = std::string(base::TrimSpace(std::string_view(text).substr(0, a))),
                       .location = std::string(base::TrimSpace(std::string_view(text).substr(a, b - a))),
                       .markdown = std::string(base::TrimSpace(std::string_view(text).substr(b)))};
  const std::string stored = lit::EncodeNoteMarkdown(note);
  KV_FUZZ_CHECK(base::ValidUTF8(stored));
  const bool header = note.kind != "note" || !note.sourceText.empty() || !note.location.empty();
  if (header || !note.markdown.starts_with("<!-- literature-note ")) {
    const lit::NoteFields back = lit::DecodeNoteMarkdown(stored);
    KV_FUZZ_CHECK(back.kind == note.kind);
    KV_FUZZ_CHECK(back.sourceText == note.sourceText);
    KV_FUZZ_CHECK(back.location == note.location);
    KV_FUZZ_CHECK(back.markdown == note.markdown);
  }
  if (size >= 8) {
    int64_t ms = 0;
    for (int i = 0; i < 5; ++i) ms = ms * 256 + data[i];  // within the years time stamps cover
    KV_FUZZ_CHECK(lit::TimeTextMillis(lit::NoteTimeText(ms)) == ms);
  }
  (void)lit::TimeTextMillis(s);

  // The sameness test on the note's three parts as fields: the two papers in either order
  // give one answer, and what it proves is part of what was found.
  const lit::PublicationFields one{.title = note.sourceText, .authors = note.location, .fileName = note.sourceText,
                                  .doi = note.location},
      two{.title = note.location, .authors = note.markdown, .venue = note.sourceText, .date = note.markdown,
          .doi = note.sourceText, .preprint = (size & 4) != 0};
  const lit::Sameness found{.doi = (size & 1) != 0, .fileHash = (size & 2) != 0, .similarity = sim};
  const lit::Sameness ab = lit::ProvenSameness(one, two, found), ba = lit::ProvenSameness(two, one, found);
  KV_FUZZ_CHECK(ab.doi == ba.doi && ab.fileHash == ba.fileHash && ab.similarity == ba.similarity);
  KV_FUZZ_CHECK(!ab.doi || found.doi);
  KV_FUZZ_CHECK(ab.fileHash == found.fileHash);
  KV_FUZZ_CHECK(ab.similarity == 0 || ab.similarity == found.similarity);
  // A title that is its file's name says nothing.
  KV_FUZZ_CHECK(!lit::InformativeTitle(note.sourceText, note.sourceText + ".pdf") || note.sourceText.empty() ||
                lit::InformativeTitle(note.sourceText, ""));
  KV_FUZZ_CHECK(lit::LooksLikeNameList(s) == !lit::NameListNames(s, nullptr).empty());
  KV_FUZZ_CHECK(base::ValidUTF8(lit::TitleKey(s)));
  // Two copies under one DOI are one document in either order.
  KV_FUZZ_CHECK(lit::OneDocumentUnderOneDOI(one, two, true) == lit::OneDocumentUnderOneDOI(two, one, true));
  // Completeness is exact: a text holds itself and whatever it is a part of (apart by a blank
  // line, which no hyphen joins across), in either order, with or without a title and author
  // block; two texts without blocks that hold each other have the same words in the same order;
  // and a text missing one occurrence of one word is held by it but holds it no longer.
  const std::string& tail = note.markdown;
  const lit::TextExtent ea = lit::ExtentOf(tail), eb = lit::ExtentOf(s), ef = lit::ExtentOf(s, one);
  KV_FUZZ_CHECK(lit::TextCovers(ea, ea) && lit::TextCovers(ef, ef));
  const std::string joined = text + "\n\n" + tail, rejoined = tail + "\n\n" + text;
  for (const lit::PublicationFields* f : {&one, &two}) {
    const lit::TextExtent whole = lit::ExtentOf(joined, *f), other = lit::ExtentOf(rejoined, *f);
    KV_FUZZ_CHECK(lit::TextCovers(whole, lit::ExtentOf(text, *f)) && lit::TextCovers(whole, lit::ExtentOf(tail, *f)));
    KV_FUZZ_CHECK(lit::TextCovers(other, lit::ExtentOf(text, *f)) && lit::TextCovers(other, lit::ExtentOf(tail, *f)));
  }
  KV_FUZZ_CHECK(!(lit::TextCovers(ea, eb) && lit::TextCovers(eb, ea)) || ea.words == eb.words);
  KV_FUZZ_CHECK(lit::TextCovers(ef, eb));  // a block only spares words, it adds none
  const std::vector<std::string> words = lit::ComparedWords(s);
  std::string spaced;
  for (const std::string& w : words) spaced += w + " ";
  if (!words.empty() && lit::ComparedWords(spaced) == words) {
    const size_t drop = size % words.size();
    std::string less;
    for (size_t i = 0; i < words.size(); ++i) less += i == drop ? "" : words[i] + " ";
    const lit::TextExtent all = lit::ExtentOf(spaced), fewer = lit::ExtentOf(less);
    KV_FUZZ_CHECK(lit::TextCovers(all, fewer));
    KV_FUZZ_CHECK(!lit::TextCovers(fewer, all));
    // A fuller copy adds passages of words only: a copy missing a word is never one, nor one
    // with a mark strewn inside the line after every word (one the text lacks).
    KV_FUZZ_CHECK(!lit::FullerCopy(fewer, all));
    // A line of words added at either end is a passage.
    KV_FUZZ_CHECK(lit::FullerCopy(lit::ExtentOf(spaced + "\n\nzqxw zqyw"), all));
    KV_FUZZ_CHECK(lit::FullerCopy(lit::ExtentOf("zqxw zqyw\n\n" + spaced), all));
    if (words.size() >= 2 && std::find(words.begin(), words.end(), "zqx") == words.end()) {
      std::string strewn;
      for (const std::string& w : words) strewn += w + " zqx ";
      if (lit::ComparedWords(strewn).size() == 2 * words.size()) {
        KV_FUZZ_CHECK(!lit::FullerCopy(lit::ExtentOf(strewn), all));
      }
    }
  }
  // A fuller copy holds the other; a text is a fuller copy of itself, and of either part of it
  // when the other part is a passage of words (or holds no word).
  KV_FUZZ_CHECK(!lit::FullerCopy(ea, eb) || lit::TextCovers(ea, eb));
  KV_FUZZ_CHECK(lit::FullerCopy(ea, ea) && lit::FullerCopy(ef, ef));
  {
    const lit::TextExtent whole = lit::ExtentOf(joined), other = lit::ExtentOf(rejoined);
    const lit::TextExtent front = lit::ExtentOf(text), back = lit::ExtentOf(tail);
    const auto passage_or_nothing = [](const lit::TextExtent& t) {
      const size_t words = std::count_if(t.words.begin(), t.words.end(), [](const std::string& w) { return !lit::MarkWord(w); });
      return t.words.empty() || words >= lit::kLineWords;
    };
    if (passage_or_nothing(back)) KV_FUZZ_CHECK(lit::FullerCopy(whole, front) && lit::FullerCopy(other, front));
    if (passage_or_nothing(front)) KV_FUZZ_CHECK(lit::FullerCopy(whole, back) && lit::FullerCopy(other, back));
  }
  // A locked paper is never replaced; a paper replaces or keeps out only what its text holds,
  // and one that holds the incoming copy and records no less keeps it out. A record holds
  // itself, and recording no less includes carrying the identifiers.
  const bool a_holds = lit::TextCovers(ea, eb), b_holds = lit::TextCovers(eb, ea);
  const lit::Fold locked = lit::DecideFold(
      {.incoming = one, .live = two, .incomingCovers = a_holds, .liveCovers = b_holds, .liveLocked = true});
  KV_FUZZ_CHECK(locked != lit::Fold::kReplace);
  KV_FUZZ_CHECK((locked == lit::Fold::kKeepOut) == (b_holds && lit::RecordsNoLess(two, one)));
  KV_FUZZ_CHECK(lit::RecordsNoLess(one, one) && lit::RecordsNoLess(two, two));
  KV_FUZZ_CHECK(!lit::RecordsNoLess(two, one) || lit::CarriesIdentifiers(two, one));
  const lit::Fold fold =
      lit::DecideFold({.incoming = one, .live = two, .incomingCovers = a_holds, .liveCovers = b_holds});
  KV_FUZZ_CHECK(fold != lit::Fold::kReplace || a_holds);
  KV_FUZZ_CHECK(fold != lit::Fold::kKeepOut || b_holds);
  const std::string mark = lit::PreprintMark(s);
  KV_FUZZ_CHECK(mark.empty() || base::ValidUTF8(mark));
  return 0;
}

}  // namespace kv_fuzz_literature_text
