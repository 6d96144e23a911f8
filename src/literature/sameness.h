#pragma once
// Whether two papers are one publication: the proof the library asks before it deletes a paper
// in favour of another, before a locked paper keeps an upload out, and before the vector step
// leaves a paper's points out. A wrong "yes" loses a paper; a wrong "no" keeps a copy twice, a
// click to mend. So only what cannot be two works proves one:
//
//   - the same file bytes, always;
//   - otherwise nothing, when anything tells the two apart: titles that differ in more than
//     typography, authors of whom fewer than half recur, venues mostly unlike, other years, two
//     different own DOIs, or a preprint server's mark on one side only (a preprint and its
//     journal version are two registered works);
//   - nothing, when one has an own DOI and the other none: a paper is never given up for, or
//     kept out by, a copy that lacks what identifies it (a preprint or an accepted manuscript
//     without its DOI read looks just like such a copy);
//   - one DOI, when the metadata agrees (an informative title or the authors' names);
//   - near-identical text, when both name the same authors and neither is a notice (a
//     correction, an erratum, a retraction): a notice is a publisher's template with a phrase
//     of its own, so its text proves nothing.
//
// Pure; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto::literature {

inline constexpr double kDuplicateSimilarity = 0.88;

// Two papers whose DOI keys are both non-empty and differ are distinct whatever their texts.
bool DistinctDOIKeys(std::string_view a, std::string_view b);

// What is known of one paper for the proof. `doi` in any spelling (its key is compared);
// `preprint` when a preprint server's mark was read on it (PreprintMark); `fileName` is the
// stored file's name: a title that only repeats it says nothing of the paper.
struct PublicationFields {
  std::string_view title{}, authors{}, venue{}, date{}, fileName{}, doi{};
  bool preprint = false;
};
// Whether anything tells the two apart (see the rule above): blank fields never do.
bool DifferentPublications(const PublicationFields& a, const PublicationFields& b);
// Whether a title names this paper: not an article type ("Editorial", "Erratum", "Reply", …)
// and not the name of the file it was read from, which is what a paper without a title block
// is called ("fulltext.pdf" is every publisher's download).
bool InformativeTitle(std::string_view title, std::string_view file_name);
// Whether the title is a notice about another article: a correction, an erratum, a
// corrigendum, a retraction, an addendum or an expression of concern ("Corrigendum to …",
// "Correction: …", "Erratum", "更正").
bool NoticeTitle(std::string_view title);
// The title as compared: compatibility forms folded (the ligature "ﬁ" is "fi"), case folded
// (Turkish "I" and "İ" as well: every i, dotted or not, is "i"), and only letters, digits and
// symbols kept, so quotes, dashes, a full stop, a colon against a dash and a word hyphenated
// at a line break ("un- der") make no difference.
std::string TitleKey(std::string_view title);
// Whether an authors field reads as a list of names: every name a few words with a capital
// or a non-Latin letter. Names may be separated by commas, semicolons, "and", "&", "·", "|"
// or "、", and carry affiliation marks ("Ann Holt 1", "Ann Holt a,b", "Bo Chen*"). A notice's
// template paragraph taken for its authors is none.
bool LooksLikeNameList(std::string_view authors);
// The names of such a list without their affiliation marks ("Ann Holt 1 · Bo Chen 2" gives
// "Ann Holt" and "Bo Chen"); empty when the field is no list of names. `marked` is set when
// the list held marks or a dot or bar between names, so its names read better joined anew.
std::vector<std::string> NameListNames(std::string_view authors, bool* marked);

// The mark a preprint server puts on its copies, read from the OCR text of a paper (its page
// headers and footers, and the head of its first page): "arXiv:2003.01234" for an arXiv
// stamp ("arXiv:2003.01234v2 [q-bio.PE] 12 Mar 2020"), "bioRxiv" or "medRxiv" for their
// stamp ("bioRxiv preprint doi: …; this version posted …"), "SSRN", "Research Square";
// empty when there is none. A reference to a preprint is no mark.
std::string PreprintMark(std::string_view text);
// Whether the DOI (any spelling) is a preprint server's, by its registrant: arXiv 10.48550,
// bioRxiv and medRxiv 10.1101 with a dated ("10.1101/2020.03.02.972935") or all-digit suffix
// (10.1101's other DOIs are its journals'), ChemRxiv 10.26434, Research Square 10.21203, SSRN
// 10.2139, Preprints.org 10.20944, TechRxiv 10.36227, Authorea 10.22541, and the servers OSF
// hosts (EarthArXiv, PsyArXiv, SocArXiv, …: 10.31219, 10.31222, 10.31223, 10.31224, 10.31234,
// 10.31235, 10.35542).
bool PreprintDOI(std::string_view doi);
// Whether a venue is a preprint server ("arXiv", "bioRxiv", "ChemRxiv", "SSRN Electronic
// Journal", …).
bool PreprintVenue(std::string_view venue);

// What was found alike between two papers, and what of it proves them one publication.
struct Sameness {
  bool doi = false;       // the same DOI key
  bool fileHash = false;  // the same file bytes
  double similarity = 0;  // the duplicate similarity of their texts
  bool Proven() const { return doi || fileHash || similarity >= kDuplicateSimilarity; }
};
// The part of `found` that proves the papers one, by the rule above. Symmetric: the two
// papers in either order give one answer. What it does not prove keeps both papers.
Sameness ProvenSameness(const PublicationFields& a, const PublicationFields& b, Sameness found);

// The words of a text as the completeness test compares them, in text order: compatibility
// forms and case folded ("ﬁ" is "fi", a full-width "２" is "2", "Fen" is "fen", "İ" is "i"), but
// a capital "I", which is "i" in most languages and "ı" in Turkish, is kept as "I"; a word is a
// run of letters, marks and digits, a hyphen or an en dash inside it joined ("well-known" and
// "well–known" are "wellknown") and a hyphen at its end joining the next word when only blanks
// or one line break stand between ("sam-\nple" and "un- der" are "sample" and "under");
// characters that print nothing (a soft hyphen, a zero-width space) are no part of it; and each
// character of a script written without spaces (Chinese, Japanese kana, Thai) is a word alone,
// so two copies broken into other lines read the same words. Values are compared as printed:
// a sign, a comparison mark or a unit's symbol ("−", "±", "<", "≥", "°", "%") is a word alone,
// a hyphen or a dash before a number is the minus sign, spaced from it or not, and after a
// letter too ("- 12.4", "m-2"; between digits it joins them), and a decimal or thousands' mark
// between digits is part of its number ("12.4", "1,000"). The forms of one sign read alike: a
// power after a number set apart as "^" sets it ("10³" is "10^3", not "103"), the degree sign's
// look-alikes, an apostrophe or a quote after a digit for its prime, a thin space between
// thousands for the comma.
std::vector<std::string> ComparedWords(std::string_view text);

// A paper's text as the completeness test reads it: its compared words in order, and which of
// them are its title and author block. Copies print that block each in their own style ("Ann
// Holt¹" or "A. Holt a"), so it is compared as the paper's metadata instead: the block is the
// run of lines at the head of the text (within its first lines) made only of the words of the
// paper's title and authors, affiliation marks among them. A download stamp set on the pages
// as a line of text ("Downloaded from <site> by <reader> on <day>") differs from copy to copy
// and holds nothing of the paper: it is left out.
struct TextExtent {
  std::vector<std::string> words{};
  size_t blockBegin = 0, blockEnd = 0;  // the block's words: words[blockBegin, blockEnd)
  std::vector<uint32_t> lines{};        // the line each word starts on, word by word
};
TextExtent ExtentOf(std::string_view text, const PublicationFields& fields = {});
// Whether `a`'s text holds `b`'s: b's text stands in a's word for word and in order, a having
// only words inserted (b's words, but for its title and author block, are a subsequence of a's;
// a capital "I" reads as "i" or "ı"). So a copy lacking a page, with a word misread, or with
// values or pages in another order holds the paper only where its added words put the paper's
// own back in their places, never because a right spelling stands somewhere in it; a copy with
// a stamp on every page, a cover in front, or more of the paper holds it. An empty text is held
// by any. Linear in the two texts.
bool TextCovers(const TextExtent& a, const TextExtent& b);
// Whether a compared word is a mark rather than a word of a passage: a number or a sign, a
// single letter, or one letter repeated ("l", "1", "ll", "iii": what a scan's specks read as).
// Each character of a script written without spaces is a word.
bool MarkWord(std::string_view w);
// Whether `a` is a fuller copy of `b`: it holds b's text in order, and what it adds comes in
// whole passages of words (a cover or pages in front, an appendix or pages after, and between
// b's words only whole lines of words, a stamp or a page, or runs of kPassageWords words or
// more, set no more often than once in a page's worth of b's words), never single marks,
// letters or numbers strewn between b's words or on lines of their own (a scan's specks read
// as "l", "1" or "ll"), a word after every word or a line after every line. The title and
// author blocks of both stand for each other, as metadata.
// Either alignment of b in a counts, the earliest or the latest, so the passages sit at either
// end.
// Linear in the two texts.
inline constexpr size_t kPassageWords = 8;
// Words that make a line of words: a stamp's, a running head's. A line of one word and marks
// ("Page 3", "l") is no passage.
inline constexpr size_t kLineWords = 2;
bool FullerCopy(const TextExtent& a, const TextExtent& b);
// Whether `a` carries every identifier `b` has: its own DOI and a venue.
bool CarriesIdentifiers(const PublicationFields& a, const PublicationFields& b);
// Whether `a` records all that `b` records, each field the same or fuller: b's identifiers
// (CarriesIdentifiers), its title when it names the paper (the same title), its year (the same
// year), and its authors when they read as names (every name b lists among a's names, a's
// written as names: "Ingrid Holm" holds "I. Holm", "© 2021 Ingrid Holm" holds no name). A copy
// whose record was read from a cover in front of it (no authors, a licence's words glued to
// them, the cover's year) records less than the publisher's copy.
bool RecordsNoLess(const PublicationFields& a, const PublicationFields& b);

// Two copies of one document under its own DOI, whatever else their readings say: the same DOI
// key, one text holding the other's (`one_holds_other`, each text of some length), titles that
// agree (or, without informative titles, the authors), the same preprint mark and no notice.
// A repository's cover page or download stamp brings its own month and venue line, which then
// tell nothing.
bool OneDocumentUnderOneDOI(const PublicationFields& a, const PublicationFields& b, bool one_holds_other);

// What an upload does with a live paper proven the same publication. A replacement never makes
// the library poorer: the incoming paper replaces the live one only when its text is a fuller
// copy of the other's (FullerCopy) and its record is no poorer (RecordsNoLess: the live
// paper's identifiers, title, year and authors, the same or fuller; a locked paper is never
// replaced); else the live paper keeps it out when the live one is that complete, text and
// record; else both stay. Two readings of the same pages that differ anywhere hold neither
// the other, and a scan strewn with marks is no fuller copy, so both stay.
enum class Fold { kBoth, kReplace, kKeepOut };
struct FoldInput {
  const PublicationFields& incoming;
  const PublicationFields& live;
  bool incomingCovers = false;  // the incoming text is a fuller copy of the live one's (FullerCopy)
  bool liveCovers = false;      // the live text is a fuller copy of the incoming one's
  bool liveLocked = false;
};
Fold DecideFold(const FoldInput& in);

}  // namespace kelvanto::literature
