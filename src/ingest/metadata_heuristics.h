#pragma once
// Paper metadata read from plain text without a model: from a Markdown body (labels such as
// "Keywords:" or "关键词：", dates, DOI, copyright lines, the lines after the title) and from
// OCR text, whose page header and footer lines name the journal. Pure; any thread.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/front_matter.h"

namespace kelvanto::ingest {

MarkdownMetadata extractMarkdownBodyMetadata(std::string_view body);
// Title, authors and articleType stay empty.
MarkdownMetadata extractOCRMetadataHints(std::string_view ocr_text);

// Lines without "*", "_", "`", ">" and white space at both ends; empty ones dropped.
std::vector<std::string> markdownLines(std::string_view text);
std::string labeledMarkdownValue(const std::vector<std::string>& lines, const std::vector<std::string>& labels);
std::string extractSectionValueAfterHeading(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& labels);
std::string extractJournalFromOCRMetadataLines(const std::vector<std::string>& lines);

// The DOI that labels the paper, read where journals print it: a labelled DOI ("DOI:",
// "doi:", "Digital Object Identifier", "DOI号", a resolver or a publisher's "/doi/" address)
// in its title block, in a line of the first page's foot block that holds the paper's
// metadata (dates, copyright, its citation, 中图分类号), in a "Cite this …" line, or in its
// page headers and footers (a header or footer block read whole; the one most of them agree
// on). Never one of a reference entry, of prose (in brackets, after a preposition, behind
// another thing's label), of a line that leads to another work ("the original article can be
// found at …", "In: <book>", "Data availability", "Related research article", "See
// Online/Comment", a reviewed book's citation), of a citation of a work (a year and pages behind
// named authors, whoever they are and whatever its label, in the body or in a page stamp, where
// only a running head's short "Holt et al." is no citation; the paper's own is read behind "Cite
// this …"), a funder's, a data
// repository's or an issue's, of a line that points to another piece ("Linked Comment", "companion
// to", "extended version", "archived at", a video abstract); the first page's header and footer
// outrank its foot block; none in a supplementary-information document or a table of contents; none when
// two different DOIs label the title block, or the foot block without one there. SICI DOIs
// ("…<1004:MOOTBO>2.0.CO;2") are kept whole, and a DOI printed over a line break is read whole
// (JoinWrappedDOIs); one that may be cut short gives none. Linear in the text.
std::string extractDOI(std::string_view text);
// Whether the first page or a page stamp prints the DOI (any spelling of its key), labelled or
// not, outside a cue to another work, prose and references: where a model may have read it.
// A DOI found only in the references, in a sentence or nowhere is not the paper's.
bool doiInFrontMatter(std::string_view text, std::string_view doi);
std::string extractPublicationDate(std::string_view text);
std::string extractPreferredPublicationDate(std::string_view text);
// "5 March 2021" → "2021-03-05"; "" when not a date of that form.
std::string parseEnglishDate(std::string_view text);
std::string extractPublisher(std::string_view text);
std::string extractAbstract(std::string_view text);
std::string inferArticleType(std::string_view text);
// The text after a cover page in front of the paper (a leading front matter passed over with
// it), or the text itself when it begins with none. A cover is a page in front of the paper's
// own first page that names the paper and does not run on into it: the first heading of two
// words or more that heads a title block (its authors on the next line) was named by the text
// before it, which held no title block of another title (the cover's own copy of the title
// above its authors is one; so, once, is a heading over a line that reads like names, as a
// conference's name over its place and dates); the paper's page header stamps above that
// heading stay with the paper. It is dropped only when it is recognised whole as a cover: every
// paragraph of it is names with their affiliations, a value or labels and their values (a date,
// an identifier, "To appear in: … Received date: …"), the paper's title as a cover cites it
// (a label, the authors and year before it, the venue's values after it), or prose each
// sentence of which is a notice as repositories and publishers print it (a licence, terms of
// use, a disclaimer, a takedown policy, a note on the version). A page with any other prose (a
// summary, a retraction, an expression of concern, a correction), whatever its words, is text
// of the paper. Without a title block after it, a cover that says what it is in its first
// lines, in the words a repository prints there ("This is a repository copy of …", "See
// discussions, stats, and author profiles …"), ends with its last label or notice, and is
// judged alike.
std::string_view withoutRepositoryCover(std::string_view text);
// The paper's title: the heading over the paper's own author line (names written as names, no
// list item, no sentence) where the paper begins, after any cover, within a few pages and before
// the abstract's or a numbered section's heading; a later heading over the same authors under
// another title, before those, when a page in front printed them under a label of its own.
// Headings set right above it give way to it (an article's type, a journal's masthead, of any
// length and size), but for a title over its smaller subtitle: a heading above it set larger
// that is no masthead or label is the title. An author line names someone: a line of a place
// and an institution (a repository's cover: "City, University of London Institutional
// Repository") heads no title block. What stands before it (a label box of any wording over its
// text, a page of labels, a journal's name over a download page's details, a meeting's cover)
// titles nothing. Without such
// a heading, the first heading that is no label page's (a graphical abstract, highlights, a
// plain-language summary) or meeting's cover's, without its "#"s and trimmed; "" when there are
// only such headings.
std::string firstMarkdownHeading(std::string_view text);
std::string inferAuthorsAfterTitle(const std::vector<std::string>& lines, std::string_view title);

}  // namespace kelvanto::ingest
