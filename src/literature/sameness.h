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
// The title as compared: compatibility forms folded (the ligature "ﬁ" is "fi"), case folded,
// and only letters, digits and symbols kept, so quotes, dashes, a full stop, a colon against
// a dash and a word hyphenated at a line break ("un- der") make no difference.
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

// A paper's text as the completeness test reads it: its distinct terms (SimilarityTermHashes of
// the whole text, not the head the similarity reads), each with its look-alike shape and the
// number of times it occurs, and its length in bytes.
//
// A scan read twice is read differently: an OCR takes "l" for "1" or "I", "m" for "rn", "O"
// for "0". Terms that differ only so have one shape (LookAlikeShape), and a misread word is
// another reading of the same word, not more of the paper.
struct TextExtent {
  struct Term {
    uint64_t term = 0, shape = 0;
    size_t count = 0;
    bool digits = false;  // the term holds a digit
  };
  std::vector<uint64_t> terms{};   // sorted, distinct
  std::vector<uint64_t> shapes{};  // the terms' shapes, sorted, distinct
  std::vector<Term> counts{};      // one per term, sorted by term hash
  size_t bytes = 0;
};
TextExtent ExtentOf(std::string_view text);
// The term with its look-alike letters and digits made one ("1", "l", "i" and "|" are "l"; "0"
// and "o" are "o"; "rn" is "m", "vv" is "w", "cl" is "d"; "5", "8", "2", "9" are "s", "b",
// "z", "g"): the shape two readings of a printed word share.
std::string LookAlikeShape(std::string_view term);
// Whether `a`'s text holds `b`'s: nearly all of b's terms (kCoverShare; two readings of one PDF
// differ in a few), a term read with look-alike letters counting as the word, and nearly its
// length, so a page or two of a paper never holds the paper, however few new terms its other
// pages bring. An empty text is held by any.
inline constexpr double kCoverShare = 0.95;
bool TextCovers(const TextExtent& a, const TextExtent& b);
// Which of two readings of the same pages is the cleaner. Where they differ by look-alike
// letters, the form the two readings give most often (a form without digits before one with)
// is the word and every other form a misreading; each reading's excess of misread occurrences
// over the other's is its noise. One is cleaner when its noise is under half the other's;
// `kSame` when neither has any (identical readings, or differences of another kind), `kUnsure`
// otherwise.
enum class Reading { kSame, kFirstCleaner, kSecondCleaner, kUnsure };
Reading CompareReadings(const TextExtent& a, const TextExtent& b);
// Whether `a` carries every identifier `b` has: its own DOI and a venue.
bool CarriesIdentifiers(const PublicationFields& a, const PublicationFields& b);

// Two copies of one document under its own DOI, whatever else their readings say: the same DOI
// key, one text holding the other's (`one_holds_other`, each text of some length), titles that
// agree (or, without informative titles, the authors), the same preprint mark and no notice.
// A repository's cover page or download stamp brings its own month and venue line, which then
// tell nothing.
bool OneDocumentUnderOneDOI(const PublicationFields& a, const PublicationFields& b, bool one_holds_other);

// What an upload does with a live paper proven the same publication. A replacement never makes
// the library poorer: the incoming paper replaces the live one only when its text holds the
// other's and it carries every identifier the other has (a locked paper is never replaced);
// else the live paper keeps it out when the live one is that complete; else both stay. A
// noisier reading of the same pages never replaces nor keeps out the cleaner one, and where it
// is unsure which reading is the cleaner, both stay.
enum class Fold { kBoth, kReplace, kKeepOut };
struct FoldInput {
  const PublicationFields& incoming;
  const PublicationFields& live;
  bool incomingCovers = false;  // the incoming text holds the live one's
  bool liveCovers = false;      // the live text holds the incoming one's
  bool liveLocked = false;
  Reading reading = Reading::kSame;  // CompareReadings(incoming, live)
};
Fold DecideFold(const FoldInput& in);

}  // namespace kelvanto::literature
