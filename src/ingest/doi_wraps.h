#pragma once
// DOIs printed over a line break, read whole before the first-page reader looks for the
// paper's own: "https://doi.org/10.1371/journal." ⏎ "pone.0234567". Internal to the module.
// Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::ingest {

// Marks around a continuation the reader could not be sure of: "10.1002/ece3." followed by a
// line "6000" may be one DOI or a DOI at a sentence's end and a number. The DOI before the
// marks is then no DOI of the paper; the DOI with the marked text joined is the one a model
// may confirm.
inline constexpr char kUnsureWrapOpen = '\x01';
inline constexpr char kUnsureWrapClose = '\x02';

// A DOI as matched in running text, without the sentence's punctuation behind it: full stops,
// commas, semicolons and colons, and a ")", "]" or ">" that closes more than the DOI opens.
// A SICI DOI's own "<…>" is balanced and stays.
std::string TrimProseDOI(std::string_view doi);

// The lines without the characters that print nothing (a soft hyphen, zero-width spaces and
// joiners, a word joiner, a byte-order mark), other blanks (a no-break space, thin and
// ideographic spaces) made ASCII blanks, with each DOI that ends a line (or stands before a
// blank, where the OCR joined a block's lines with blanks) read on into the continuation the
// next line (of its block, or of the next block of the same kind) begins with:
//   - a copy of the joined DOI printed elsewhere joins it, after any character, a hyphen the
//     typesetter added at the break left out; a whole copy of the DOI as it stands keeps it;
//   - otherwise a "/", "_" or a hyphen always continues, and a full stop continues into what
//     only a DOI's suffix looks like ("pone.0234567", "00123", "abb1234", a long number) and
//     stands free (not "0162-8828/09/$25.00");
//   - a full stop before a short number alone on its line is unsure, and so is a hyphen or
//     "_" without any continuation, a cut after a letter or digit before a suffix alone on its
//     line or before any run with a digit in its block that has text behind it
//     ("10.1038/s41586-02" over "0-2012-7 Check for updates"; not an ISSN, a page's count "1 of
//     3", a year in brackets or an affiliation's mark), a full stop or a hyphen before such a
//     run (after a full stop, a date is none), and any DOI that
//     a DOI printed elsewhere goes on from with a letter or digit (a whole printing outranks a
//     join that falls short of it): the DOI is marked (kUnsureWrapOpen … kUnsureWrapClose) and
//     is no DOI of the paper;
//   - a word, or after a full stop a short number that runs on into text ("2 February 2020"),
//     is no continuation: the DOI ended with the sentence.
// The continuation joined leaves its line; a line left empty goes. Linear in the text.
std::vector<std::string> JoinWrappedDOIs(const std::vector<std::string>& lines);

// The bytes the first-page readers have examined on this thread so far: what a check of their
// growth counts instead of time.
size_t FirstPageReaderWork();
// Adds to it.
void CountFirstPageReaderWork(size_t bytes);

}  // namespace kelvanto::ingest
