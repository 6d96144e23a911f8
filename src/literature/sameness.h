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
//   - nothing, when one has an own DOI and a venue and the other has no DOI: a paper is never
//     given up for, or kept out by, a copy that lacks what identifies it;
//   - one DOI, when the metadata agrees (an informative title or the authors' names);
//   - near-identical text, when both name the same authors and neither is a notice (a
//     correction, an erratum, a retraction): a notice is a publisher's template with a phrase
//     of its own, so its text proves nothing.
//
// Pure; any thread.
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
// Whether the DOI (any spelling) is a preprint server's: 10.1101/ (bioRxiv, medRxiv),
// 10.48550/ (arXiv), 10.2139/ (SSRN), 10.21203/ (Research Square).
bool PreprintDOI(std::string_view doi);
// Whether a venue is a preprint server ("arXiv", "bioRxiv", "SSRN Electronic Journal", …).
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

}  // namespace kelvanto::literature
