// The own DOI on first pages as common journals lay them out (names invented, arrangement
// real), read from OCR text as an upload reads it: the layout blocks of the OCR's result,
// running headers and footers among them, made into text by the OCR text reader (whose
// header and footer filter keeps or drops each stamp block), titles and section heads as
// headings. A block's own lines are joined by the OCR with a line break or with a blank;
// "{n}" marks those joins and every layout is read both ways.
#include <iostream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "ingest/doi_wraps.h"
#include "ingest/metadata_heuristics.h"
#include "ingest/ocr_text.h"
#include "literature/text.h"

namespace kelvanto::ingest {
namespace {

// The two prefixes carry a stamp's kind through a plain list of strings: H and F put one in front
// of a block's text, and Page takes it off again and turns it into the block's category. The
// closing blank belongs to the prefix, so erasing kHeader.size() characters leaves the text at its
// own first character. A block with neither prefix goes in as Text.
constexpr std::string_view kHeader = "[OCR-METADATA-ONLY page-header] ";
constexpr std::string_view kFooter = "[OCR-METADATA-ONLY page-footer] ";
// Both sides are made into std::string because two string views cannot be added. The result owns
// its characters, so a caller may pass a temporary such as H(running + " Page 2 of 9") and keep
// the returned block after the temporary is gone.
std::string H(std::string_view s) { return std::string(kHeader) + std::string(s); }
// The prefix gives only the kind of the block. Where it is read is still decided by its place in
// the list, so a footer meant to come after the abstract has to be listed after the abstract.
std::string F(std::string_view s) { return std::string(kFooter) + std::string(s); }

// The blocks as the OCR service returns them (a stamp as a Page-header or Page-footer block,
// any other as a Text block), the block's inner joins made `join`, read into OCR text.
std::string Page(const std::vector<std::string>& blocks, std::string_view join) {
  // Blocks are appended in the order given, and that order stands for the reading order. A test
  // that wants a foot block read early, as in one of the Elsevier layouts, simply lists it before
  // the title.
  base::Json result = base::Json::array();
  for (const std::string& b : blocks) {
    // The marker is replaced at each place it occurs in the block, before the kind is looked at.
    // With join "\n" the text "DOI: 10.1002/ece3.{n}6002" has its rest on a new line; with join "
    // " the same block becomes the single line "DOI: 10.1002/ece3. 6002". Breaks between blocks
    // are not touched by this, as they come from the text reader.
    std::string text = base::ReplaceAll(b, "{n}", join);
    std::string category = "Text";
    // The comma keeps erasing the prefix and setting the category in one statement, so both hang
    // on the same condition. Splitting it in two without braces would give each block the header
    // category. The prefix has to go, as the reader is to learn the kind from the category and not
    // from the text.
    if (text.starts_with(kHeader)) text.erase(0, kHeader.size()), category = "Page-header";
    // This tests the text as the line above left it. Blocks here carry one prefix at most, so at
    // most one of the two conditions holds and an unmarked block keeps the category "Text".
    if (text.starts_with(kFooter)) text.erase(0, kFooter.size()), category = "Page-footer";
    // One object goes in for each block, empty or not, so the number and order of the blocks in
    // the result equal those of the list the test wrote.
    result.push_back(base::Json{{"category", category}, {"text", text}});
  }
  // The whole list goes into a single page object, the blocks of later pages and the references
  // too. A running header that a layout repeats in later_pages therefore stands further down in
  // the same result list, not under a page number of its own.
  base::Json page = base::Json::object();
  page["page"] = 1;
  // The array is moved in once the loop has filled it; `result` must not be used after this line.
  // The page itself is moved into the document in the same way below.
  page["result"] = std::move(result);
  base::Json doc = base::Json::object();
  doc["results"] = base::Json::array();
  doc["results"].push_back(std::move(page));
  // The document is turned into JSON text first, so the reader parses a string here instead of
  // being handed ready objects. What comes back holds either the text or an error, which is why it
  // is tested, and on failure asked for its error, before it is used.
  auto text = extractOCRResultText(base::DumpJson(doc));
  // The message part runs only when the check fails, so error() is not asked for on a good result.
  // EXPECT is used because the fatal ASSERT form needs a function that returns void.
  EXPECT_TRUE(text) << text.error().text();
  // After a failed conversion the caller gets an empty string, so the loops of the tests run on.
  // For a layout that expects no DOI an empty page could look right, and it is the check above
  // that still makes the test fail.
  return text ? *text : std::string();
}

// The second page and the references of every layout: prose that cites DOIs, a data set, a
// funder, and reference entries.
const std::vector<std::string> kRest = {
    "## 2 Methods",
    "We used the archive of Roe et al. (2019; https://doi.org/10.5555/cited.1), as described at "
    "https://doi.org/10.5555/cited.2 in detail. The data are deposited at https://doi.org/10.5061/dryad.x1.",
    "## References",
    "[1] Roe C, Poe D. Tidal heating of icy moons. J Ex. 2019;12:1-9. doi:10.5555/cited.1",
    "2. Roe C. Sediment. Fen Letters 3, 4 (2018). https://doi.org/10.5555/cited.2",
};

// The filler holds no DOI, no digit and no cue word such as "Received" or "Cite this", so it can
// stand in for an abstract or an introduction without adding anything a DOI could be taken from.
// It is defined at namespace scope, and the layouts that use it are built inside functions, which
// run when the tests do and so after it has its value.
const std::string kProse =
    "Drought legacies shape the recovery of grasslands for years after the event. We combined "
    "eleven field experiments across three continents and found that recovery depends on soil "
    "moisture memory rather than on the species pool.";

// One row of either layout list. It is an aggregate, filled by position as name, blocks, DOI and
// later pages, so a new member belongs at the end or the existing rows shift. The tests only read
// it and build their own block list from copies.
struct Layout {
  // Shown only in failure messages, together with "lines" or "blanks", which is how a failing row
  // is found again in the long list.
  const char* name;
  // Headings are written with their "#" or "##" inside the block text, since Page passes them on
  // as Text blocks. A title without the mark, as in the row with the Chinese title on online
  // comments, is a case of its own: there the reader has no heading to go by.
  std::vector<std::string> blocks;
  // Written as the page prints it, for instance with the capitals of 10.1109/TPAMI.2019.2961234.
  // The comparison puts both this value and the one read through NormalizeDOIForDedupe, so a row
  // need not be spelled in the normal form.
  std::string doi;                            // the paper's own, as printed; "" for none
  // The default lets a row leave the member out. Its blocks are appended only in the loop over the
  // own-DOI layouts; the loop over other works' layouts does not look at it, so a row there would
  // gain nothing by setting it.
  std::vector<std::string> later_pages = {};  // stamps and text of the pages after the first
};

// Journals that print the own DOI on the first page.
std::vector<Layout> OwnDOILayouts() {
  // Rows use this where the heading is a block of its own and the prose follows as the next block.
  // Other rows write the word into the prose block instead, as "Abstract " + kProse or
  // "Abstract{n}" + kProse, because printed pages do both. With the blank join the second of these
  // becomes the same text as the first.
  const std::string abstract = "## Abstract";
  // Neighbouring string literals are glued together before any + is applied, so a long block may
  // run over several source lines and a comma is what ends it. A forgotten comma does not fail to
  // compile: it joins two blocks into one and quietly changes the layout. When adding a row, check
  // that each block which stands alone on the page ends in its own comma.
  return {
      // Springer: the header block, the DOI beside the received dates.
      {"Springer header",
       {H("Climatic Dynamics (2020) 158:123–145{n}https://doi.org/10.1007/s10584-019-02500-1"),
        "# Drought legacies in alpine grasslands", "Ann Holt 1 · Bo Chen 2",
        "Received: 12 March 2019 / Accepted: 2 September 2019 / Published online: 14 October 2019{n}"
        "© Springer Nature B.V. 2019",
        "Abstract " + kProse, "Keywords Drought · Grassland · Legacy"},
       "10.1007/s10584-019-02500-1",
       {H("Climatic Dynamics (2020) 158:123–145"), "More text."}},
      {"a bare DOI under the copyright line",
       {"# Peat moss after fire", "Ann Holt, Bo Chen", "Abstract " + kProse, "Keywords Fen · Fire",
        "© 2021 The Authors. Published by Fen Press.{n}10.5555/fen.2021.402"},
       "10.5555/fen.2021.402"},
      {"Springer header as text",
       {"Fen Ecology (2016) 180:1–12{n}DOI 10.1007/s00442-015-3456-7", "# Soil fauna under warming",
        "Ann Holt · Bo Chen", "Abstract " + kProse},
       "10.1007/s00442-015-3456-7"},
      {"Springer DOI beside Received/Accepted",
       {"# Root traits of fen sedges", "Ann Holt · Bo Chen", "Abstract " + kProse,
        "Keywords Fen · Roots",
        "Received: 3 May 2015 / Accepted: 7 October 2015 / Published online: 20 October 2015{n}"
        "DOI 10.1007/s11104-015-2650-1{n}© Springer International Publishing Switzerland 2015",
        "Responsible Editor: Carla Ruiz.", "## Introduction", kProse},
       "10.1007/s11104-015-2650-1"},
      {"BMC header",
       {H("Holt et al. BMC Plant Ecology (2020) 20:15{n}https://doi.org/10.1186/s12898-020-00283-6"),
        "RESEARCH ARTICLE Open Access", "# Seed banks of restored fens", "Ann Holt1*, Bo Chen2 and Carla Ruiz1",
        "Abstract{n}Background: " + kProse + "{n}Results: We found more seeds.", "Keywords: Seed bank, Fen",
        "*Correspondence: holt@example.edu{n}1 Department of Ecology, Example University, Town, Country"},
       "10.1186/s12898-020-00283-6",
       {H("Holt et al. BMC Plant Ecology (2020) 20:15 Page 2 of 12")}},
      {"Nature Communications",
       {"ARTICLE{n}https://doi.org/10.1038/s41467-020-15123-4 OPEN", "# Soil moisture memory of grasslands",
        "Ann Holt1, Bo Chen2 & Carla Ruiz1", kProse,
        F("NATURE COMMUNICATIONS | (2020) 11:1234 | https://doi.org/10.1038/s41467-020-15123-4 | "
          "www.nature.com/naturecommunications 1")},
       "10.1038/s41467-020-15123-4"},
      {"Scientific Reports footer",
       {"www.nature.com/scientificreports{n}OPEN", "# Moss cover in boreal fens",
        "Ann Holt1, Bo Chen2 & Carla Ruiz1", "Received: 3 October 2019{n}Accepted: 2 March 2020{n}Published: xx xx xxxx",
        kProse, F("Scientific Reports | (2020) 10:4567 | https://doi.org/10.1038/s41598-020-61234-5 1")},
       "10.1038/s41598-020-61234-5",
       {"More text.", F("Scientific Reports | (2020) 10:4567 | https://doi.org/10.1038/s41598-020-61234-5 2")}},
      // PLOS: the abstract read before the citation box, the footer on every page.
      {"PLOS, abstract before the Citation box",
       {"RESEARCH ARTICLE", "# Drought response of fen sedges", "Ann Holt1*, Bo Chen2", abstract, kProse,
        "Citation: Holt A, Chen B (2020) Drought response of fen sedges. PLoS ONE 15(3): e0230000.{n}"
        "https://doi.org/10.1371/journal.pone.0230000",
        "Editor: Carla Ruiz, Example University, COUNTRY{n}Received: October 3, 2019{n}Accepted: March 2, 2020{n}"
        "Published: March 25, 2020",
        "Copyright: © 2020 Holt et al. This is an open access article distributed under the terms of the "
        "Creative Commons Attribution License.",
        "Data Availability: All relevant data are within the manuscript and its Supporting Information files.",
        "Funding: The authors received no specific funding for this work.",
        F("PLOS ONE | https://doi.org/10.1371/journal.pone.0230000 March 25, 2020 1 / 14")},
       "10.1371/journal.pone.0230000",
       {"More text.", F("PLOS ONE | https://doi.org/10.1371/journal.pone.0230000 March 25, 2020 2 / 14")}},
      {"PLOS, the Citation box first",
       {"RESEARCH ARTICLE", "# Fen sedges in drought", "Ann Holt1*, Bo Chen2",
        "Citation: Holt A, Chen B (2020) Fen sedges in drought. PLoS Biol 18(3): e3000612.{n}"
        "https://doi.org/10.1371/journal.pbio.3000612",
        "Academic Editor: Carla Ruiz{n}Received: October 3, 2019", abstract, kProse,
        F("PLOS Biology | https://doi.org/10.1371/journal.pbio.3000612 March 2, 2020 1 / 22")},
       "10.1371/journal.pbio.3000612"},
      {"PLOS footer only",
       {"# Fen sedges in drought", "Ann Holt1*, Bo Chen2", abstract, kProse, "## Author summary", kProse,
        F("PLOS Biology | https://doi.org/10.1371/journal.pbio.3000613 March 2, 2020 1 / 22")},
       "10.1371/journal.pbio.3000613",
       {"More text.", F("PLOS Biology | https://doi.org/10.1371/journal.pbio.3000613 March 2, 2020 2 / 22")}},
      // Preprint servers' stamps.
      {"bioRxiv stamp",
       {H("bioRxiv preprint doi: https://doi.org/10.1101/2020.03.01.972345; this version posted March 3, 2020. "
          "The copyright holder for this preprint{n}(which was not certified by peer review) is the author/funder. "
          "All rights reserved. No reuse allowed without permission."),
        "# Soil moisture memory", "Ann Holt1, Bo Chen2", abstract, kProse},
       "10.1101/2020.03.01.972345",
       {H("bioRxiv preprint doi: https://doi.org/10.1101/2020.03.01.972345; this version posted March 3, 2020."),
        "More text."}},
      {"medRxiv stamp read as text",
       {"medRxiv preprint doi: https://doi.org/10.1101/2020.04.12.20062661; this version posted April 17, 2020. "
        "The copyright holder for this preprint is the author/funder, who has granted medRxiv a license to "
        "display the preprint in perpetuity.{n}It is made available under a CC-BY-NC-ND 4.0 International license .",
        "# Antibodies in a town cohort", "Ann Holt, Bo Chen", abstract, kProse},
       "10.1101/2020.04.12.20062661"},
      {"Research Square",
       {"# Soil moisture memory", "Ann Holt{n}Example University", "Research Article{n}Keywords: drought, legacy{n}"
        "Posted Date: March 3rd, 2020{n}DOI: https://doi.org/10.21203/rs.3.rs-15123/v1{n}"
        "License: This work is licensed under a Creative Commons Attribution 4.0 International License.",
        abstract, kProse},
       "10.21203/rs.3.rs-15123/v1"},
      // "Cite this" and the journals' citation lines.
      {"JAMA",
       {"Original Investigation | Infectious Diseases", "# Outcomes of a town cohort",
        "Ann Holt, MD; Bo Chen, PhD; Carla Ruiz, MD", "IMPORTANCE " + kProse + "{n}OBJECTIVE To describe.{n}"
        "CONCLUSIONS AND RELEVANCE Recovery is slow.",
        "JAMA. 2020;323(11):1061-1069. doi:10.1001/jama.2020.1585",
        "Editorial page 1045{n}Related article page 1083{n}Supplemental content",
        "Author Affiliations: Example University, Town.{n}Corresponding Author: Ann Holt, MD (holt@example.edu)."},
       "10.1001/jama.2020.1585"},
      {"JAMA Network Open",
       {"# Outcomes of a town cohort", "Ann Holt, MD; Bo Chen, PhD",
        "Key Points{n}Question Does recovery depend on memory?{n}Findings Yes.", abstract,
        "IMPORTANCE " + kProse,
        F("JAMA Network Open. 2020;3(3):e201234. doi:10.1001/jamanetworkopen.2020.1234 (Reprinted) March 20, 2020 1/12")},
       "10.1001/jamanetworkopen.2020.1234",
       {"More text.",
        F("JAMA Network Open. 2020;3(3):e201234. doi:10.1001/jamanetworkopen.2020.1234 (Reprinted) March 20, 2020 2/12")}},
      {"AIP Cite as",
       {H("Journal of Applied Fens ARTICLE scitation.org/journal/jaf"), "# Heat flow in peat",
        "Cite as: J. Appl. Fens 127, 123456 (2020); doi: 10.1063/1.5141234{n}"
        "Submitted: 3 December 2019 • Accepted: 10 March 2020 •{n}Published Online: 25 March 2020",
        "Ann Holt,1,a) Bo Chen,2 and Carla Ruiz1", "AFFILIATIONS{n}1Example University, Town", "ABSTRACT{n}" + kProse},
       "10.1063/1.5141234"},
      {"ACS Cite This and foot block",
       {"pubs.acs.org/JACS Article", "# Peat acids and iron", "Ann Holt, Bo Chen, and Carla Ruiz*",
        "Cite This: J. Am. Fen Soc. 2020, 142, 4567−4578 Read Online",
        "ACCESS{n}Metrics & More{n}Article Recommendations{n}Supporting Information", "ABSTRACT: " + kProse,
        "Received: January 5, 2020{n}Published: March 2, 2020",
        "© 2020 American Fen Society{n}https://dx.doi.org/10.1021/jafs.0c00123{n}J. Am. Fen Soc. 2020, 142, 4567−4578"},
       "10.1021/jafs.0c00123"},
      {"RSC Cite this",
       {H("Fen Science EDGE ARTICLE"),
        "Cite this: Fen Sci., 2020, 11, 2345{n}Received 3rd December 2019{n}Accepted 1st February 2020{n}"
        "DOI: 10.1039/c9sc06123a{n}rsc.li/fen-science",
        "# Iron in peat waters", "Ann Holt, a Bo Chen b and Carla Ruiz *a", kProse,
        F("This journal is © The Royal Society of Fens 2020 Fen Sci., 2020, 11, 2345–2356 | 2345")},
       "10.1039/c9sc06123a"},
      {"BMJ Cite this as",
       {"RESEARCH", "# Outcomes in a town cohort", "Ann Holt,1 Bo Chen,2 Carla Ruiz1",
        "Correspondence to: A Holt holt@example.edu (ORCID 0000-0002-1825-0097)",
        "Additional material is published online only. To view please visit the journal online.",
        "Cite this as: BMJ 2020;368:m1234{n}http://dx.doi.org/10.1136/bmj.m1234{n}Accepted: 20 March 2020",
        "ABSTRACT{n}OBJECTIVE " + kProse},
       "10.1136/bmj.m1234"},
      {"Royal Society Cite this article",
       {"# Fen birds and drought", "Ann Holt and Bo Chen",
        "Cite this article: Holt A, Chen B. 2020 Fen birds and drought. Proc. R. Soc. B 287: 20200123.{n}"
        "http://dx.doi.org/10.1098/rspb.2020.0123",
        "Received: 3 January 2020{n}Accepted: 4 February 2020", "Subject Areas:{n}ecology", abstract, kProse},
       "10.1098/rspb.2020.0123"},
      {"Science Cite as, unlabelled",
       {"# Fens store carbon", "Ann Holt1*, Bo Chen2", kProse,
        "Cite as: A. Holt et al., Science 10.1126/science.abb1234 (2020)."},
       "10.1126/science.abb1234"},
      {"Taylor & Francis cover page",
       {"International Journal of Fens{n}ISSN: 0143-1161 (Print) 1366-5901 (Online) Journal homepage: "
        "https://www.tandfonline.com/loi/tfen20",
        "# Mapping fens from space", "Ann Holt & Bo Chen",
        "To cite this article: Ann Holt & Bo Chen (2020) Mapping fens from space, International Journal of Fens, "
        "41:5, 1234-1256, DOI: 10.1080/01431161.2019.1234567",
        "To link to this article: https://doi.org/10.1080/01431161.2019.1234567",
        "Published online: 10 Oct 2019.", "Submit your article to this journal", "View related articles",
        "Full Terms & Conditions of access and use can be found at https://www.tandfonline.com/action/terms"},
       "10.1080/01431161.2019.1234567"},
      {"Taylor & Francis header after the cover's terms line",
       {"Full Terms & Conditions of access and use can be found at "
        "https://www.tandfonline.com/action/journalInformation?journalCode=tfen20",
        "INTERNATIONAL JOURNAL OF FENS{n}2020, VOL. 41, NO. 5, 1234–1256{n}"
        "https://doi.org/10.1080/01431161.2019.1234568",
        "# Mapping fens from space", "Ann Holt and Bo Chen", "ABSTRACT{n}" + kProse},
       "10.1080/01431161.2019.1234568"},
      // A cue's words in the paper's own title or in the journal's banner.
      {"Frontiers, 'response to' in the title",
       {"# Transcriptional Response to Drought in Maize Roots", "Ann Holt1 and Bo Chen2*",
        "ORIGINAL RESEARCH{n}published: 25 March 2020{n}doi: 10.3389/fpls.2020.00345",
        "Edited by:{n}Carla Ruiz,{n}Example University, Country",
        "Citation:{n}Holt A and Chen B (2020) Transcriptional{n}Response to Drought in Maize Roots.{n}"
        "Front. Plant Sci. 11:345.{n}doi: 10.3389/fpls.2020.00345",
        kProse, "Keywords: drought, maize"},
       "10.3389/fpls.2020.00345"},
      {"'data availability' in the title",
       {"# Data availability in long-term ecological research", "Ann Holt1 | Bo Chen2 | Carla Ruiz1",
        "Received: 5 May 2019 | Revised: 2 October 2019 | Accepted: 3 October 2019{n}DOI: 10.1002/ece3.6000",
        "1Department of Biology, Example University, Town, Country", abstract, kProse},
       "10.1002/ece3.6000"},
      {"'评论' in a Chinese title",
       {"在线评论对消费者购买意愿的影响研究", "张三1，李四2",
        "（1.某某大学 管理学院，北京 100000；2.某某大学 信息学院，上海 200000）",
        "DOI：10.13587/j.cnki.jieem.2020.03.012", "摘 要：在线评论是消费者决策的重要依据。",
        "关键词：在线评论；购买意愿"},
       "10.13587/j.cnki.jieem.2020.03.012"},
      {"Elsevier banner, foot block read early",
       {H("Journal of Fen Hydrology 584 (2020) 124567"),
        "Contents lists available at ScienceDirect{n}Journal of Fen Hydrology{n}"
        "journal homepage: www.elsevier.com/locate/jfh",
        "https://doi.org/10.1016/j.jfh.2020.124567{n}Received 12 November 2019; Received in revised form "
        "2 February 2020; Accepted 4 February 2020{n}Available online 8 February 2020",
        "Research papers", "# Runoff from drained fens", "Ann Holt a,*, Bo Chen b", "A B S T R A C T{n}" + kProse},
       "10.1016/j.jfh.2020.124567"},
      // The first page's foot block after the abstract.
      {"Elsevier foot block",
       {H("Journal of Fen Hydrology 584 (2020) 124568"),
        "Contents lists available at ScienceDirect{n}Journal of Fen Hydrology{n}"
        "journal homepage: www.elsevier.com/locate/jfh",
        "Research papers", "# Runoff from drained fens", "Ann Holt a,*, Bo Chen b",
        "a Department of Hydrology, Example University, Town, Country",
        "A R T I C L E I N F O{n}Keywords:{n}Drought{n}Runoff", "A B S T R A C T{n}" + kProse,
        "## 1. Introduction", kProse,
        "* Corresponding author.{n}E-mail address: holt@example.edu (A. Holt).",
        "https://doi.org/10.1016/j.jfh.2020.124568{n}Received 12 November 2019; Received in revised form "
        "2 February 2020; Accepted 4 February 2020{n}Available online 8 February 2020{n}"
        "0022-1694/ © 2020 Elsevier B.V. All rights reserved."},
       "10.1016/j.jfh.2020.124568",
       {H("A. Holt and B. Chen Journal of Fen Hydrology 584 (2020) 124568")}},
      {"Cell correspondence block",
       {"Article", "# Gut microbes of fen voles", "## Graphical Abstract", "## Highlights{n}• Voles host microbes{n}"
        "• Microbes digest sedges", "## Authors{n}Ann Holt, Bo Chen, Carla Ruiz", "## Correspondence{n}holt@example.edu",
        "## In Brief{n}Holt et al. show that fen voles digest sedges.",
        "Holt et al., 2020, Cell 181, 271–280{n}April 16, 2020 © 2020 Elsevier Inc.{n}"
        "https://doi.org/10.1016/j.cell.2020.02.052"},
       "10.1016/j.cell.2020.02.052"},
      {"ACM conference: reference format and permission block",
       {"# Flaky tests in fen sensor software", "Ann Holt{n}Example University{n}Town, Country{n}holt@example.edu",
        "ABSTRACT{n}" + kProse, "CCS CONCEPTS{n}• Software and its engineering → Software testing;",
        "KEYWORDS{n}flaky tests, sensors",
        "ACM Reference Format:{n}Ann Holt and Bo Chen. 2020. Flaky tests in fen sensor software. In Proceedings of "
        "the 28th Joint Meeting on Fen Software (FSE ’20), November 8–13, 2020, Virtual Event, USA. ACM, New York, "
        "NY, USA, 12 pages. https://doi.org/10.1145/3368089.3409739",
        "Permission to make digital or hard copies of all or part of this work for personal or classroom use is "
        "granted without fee provided that copies are not made or distributed for profit or commercial advantage "
        "and that copies bear this notice and the full citation on the first page. Request permissions from "
        "permissions@acm.org.{n}FSE ’20, November 8–13, 2020, Virtual Event, USA{n}"
        "© 2020 Association for Computing Machinery.{n}ACM ISBN 978-1-4503-7043-1/20/11...$15.00{n}"
        "https://doi.org/10.1145/3368089.3409739",
        "## 1 INTRODUCTION", kProse},
       "10.1145/3368089.3409739"},
      {"ACM journal: permission block only",
       {"# Fen sensor networks", "ANN HOLT and BO CHEN, Example University", kProse,
        "CCS Concepts: • Networks → Sensor networks;", "Additional Key Words and Phrases: fens, sensors",
        "Authors’ addresses: A. Holt and B. Chen, Example University, Town; emails: holt@example.edu.",
        "Permission to make digital or hard copies of all or part of this work is granted without fee.{n}"
        "© 2020 Association for Computing Machinery.{n}1049-331X/2020/03-ART12 $15.00{n}"
        "https://doi.org/10.1145/3377811"},
       "10.1145/3377811"},
      {"IEEE Transactions foot block",
       {"# Segmenting fens in radar images", "Ann Holt, Member, IEEE, and Bo Chen, Fellow, IEEE",
        "Abstract—" + kProse, "Index Terms—Fens, radar.", "## I. INTRODUCTION", kProse,
        "Manuscript received May 3, 2019; revised October 1, 2019; accepted December 2, 2019. Date of publication "
        "December 20, 2019; date of current version March 5, 2020. (Corresponding author: Ann Holt.){n}"
        "A. Holt is with the Department of Computing, Example University, Town (e-mail: holt@example.edu).{n}"
        "Color versions of one or more of the figures in this article are available online at "
        "http://ieeexplore.ieee.org.{n}Digital Object Identifier 10.1109/TPAMI.2019.2961234"},
       "10.1109/TPAMI.2019.2961234"},
      {"IEEE Access, above the title",
       {"Received February 20, 2020, accepted March 5, 2020, date of publication March 10, 2020, date of current "
        "version March 20, 2020.{n}Digital Object Identifier 10.1109/ACCESS.2020.2979123",
        "# Fen monitoring with drones", "ANN HOLT 1, AND BO CHEN 2", "ABSTRACT " + kProse,
        "INDEX TERMS Fens, drones."},
       "10.1109/ACCESS.2020.2979123"},
      {"IEEE conference footer stamp",
       {"# Counting fen birds in video", "Ann Holt{n}Example University{n}holt@example.edu", "Abstract" , kProse,
        "## 1. Introduction", kProse,
        F("2020 IEEE/CVF Conference on Fen Vision (CFV) | 978-1-7281-7168-5/20/$31.00 ©2020 IEEE | "
          "DOI: 10.1109/CFV42600.2020.00123")},
       "10.1109/CFV42600.2020.00123",
       {"More text.", F("Authorized licensed use limited to: Example University. Downloaded on March 01,2024 at "
                        "10:00:00 UTC from IEEE Xplore. Restrictions apply.")}},
      {"IEEE conference foot block as text",
       {"# Repairing fen sensor code", "Ann Holt{n}Example University", "Abstract—" + kProse,
        "## 1 Introduction", kProse, "978-1-7281-5350-6/20/$31.00 ©2020 IEEE{n}DOI 10.1109/ICFS43902.2020.00045"},
       "10.1109/ICFS43902.2020.00045"},
      {"NEJM foot block",
       {"The NEW ENGLAND JOURNAL of MEDICINE", "ORIGINAL ARTICLE", "# A trial in fen towns",
        "A. Holt, B. Chen, and C. Ruiz, for the Fen Investigators*",
        "ABSTRACT{n}BACKGROUND{n}" + kProse + "{n}CONCLUSIONS{n}It works. (Funded by the Fen Fund; "
        "ClinicalTrials.gov number, NCT04280705.)",
        "The authors’ full names, academic degrees, and affiliations are listed in the Appendix. Address reprint "
        "requests to Dr. Holt at Example University, or at holt@example.edu.{n}"
        "*A complete list of the investigators is provided in the Supplementary Appendix, available at NEJM.org.{n}"
        "This article was published on February 28, 2020, at NEJM.org.{n}N Engl J Med 2020;382:1708-20.{n}"
        "DOI: 10.1056/NEJMoa2002032{n}Copyright © 2020 Fen Medical Society."},
       "10.1056/NEJMoa2002032"},
      {"eLife footer and side bar",
       {"RESEARCH ARTICLE", "# Fen voles and their microbes", "Ann Holt1*, Bo Chen2",
        "*For correspondence: holt@example.edu{n}Competing interests: The authors declare that no competing "
        "interests exist.{n}Funding: See page 18{n}Received: 03 December 2019{n}Accepted: 02 March 2020{n}"
        "Published: 03 March 2020",
        "Abstract " + kProse,
        F("Holt et al. eLife 2020;9:e53456. DOI: https://doi.org/10.7554/eLife.53456 1 of 20")},
       "10.7554/eLife.53456",
       {"More text.", F("Holt et al. eLife 2020;9:e53456. DOI: https://doi.org/10.7554/eLife.53456 2 of 20")}},
      {"PNAS footer",
       {"# Fen carbon across a continent", "Ann Holt a,1 and Bo Chen b", "Edited by Carla Ruiz, Example University",
        kProse, "Significance{n}Fens matter.",
        "This article contains supporting information online at https://www.pnas.org/lookup/suppl/"
        "doi:10.1073/pnas.1912345117/-/DCSupplemental.{n}First published March 2, 2020.",
        F("www.pnas.org/cgi/doi/10.1073/pnas.1912345117 PNAS | March 17, 2020 | vol. 117 | no. 11 | 5678–5689")},
       "10.1073/pnas.1912345117"},
      // Chinese journals.
      {"Chinese: DOI after 摘要 and 关键词",
       {"# 基于深度学习的遥感影像分类方法", "张三，李四，王五", "（某某大学 遥感学院，武汉 430000）",
        "摘要：本文提出一种分类方法。", "关键词：深度学习；遥感；分类",
        "中图分类号：TP751 文献标识码：A 文章编号：1000-1234（2020）03-0123-08", "DOI：10.11834/jrs.20209123",
        "# Remote sensing image classification based on deep learning", "ZHANG San, LI Si",
        "Abstract: We propose a method.", "Key words: deep learning; remote sensing"},
       "10.11834/jrs.20209123"},
      {"Chinese: DOI号 after the English abstract",
       {"第43卷 第3期{n}2020年3月{n}计 算 机 学 报{n}CHINESE JOURNAL OF COMPUTERS{n}Vol. 43 No. 3{n}Mar. 2020",
        "# 面向图数据的查询优化", "张三1） 李四2）", "摘 要 本文研究图数据查询。", "关键词 图数据；查询优化",
        "中图法分类号 TP311", "# Query Optimization for Graph Data", "ZHANG San1) LI Si2)",
        "Abstract This paper studies graph queries.", "Keywords graph data; query optimization",
        "收稿日期：2019-05-06；在线出版日期：2019-12-01。本课题得到国家自然科学基金（62072123）资助。",
        "DOI号：10.11897/SP.J.1016.2020.00123"},
       "10.11897/SP.J.1016.2020.00123"},
      {"Chinese: DOI on the 中图分类号 line",
       {"# 面向边缘计算的任务卸载策略", "张三，李四", "（某某大学 计算机学院，成都 610000）",
        "摘 要：提出一种任务卸载策略。", "关键词：边缘计算；任务卸载",
        "中图分类号：TP18 文献标志码：A 文章编号：1001-3695(2020)03-012-0689-05{n}"
        "doi：10.19734/j.issn.1001-3695.2018.09.0765"},
       "10.19734/j.issn.1001-3695.2018.09.0765"},
      {"Chinese: citation format line",
       {"第36卷 第2期{n}农业工程学报{n}Vol.36 No.2", "# 泥炭地排水对径流的影响", "张三，李四", "摘 要：研究排水。",
        "关键词：泥炭地；径流",
        "引用格式：张三，李四. 泥炭地排水对径流的影响[J]. 农业工程学报，2020，36(2)：45-52. "
        "doi：10.11975/j.issn.1002-6819.2020.02.006"},
       "10.11975/j.issn.1002-6819.2020.02.006"},
      // Titles that begin with a section's word.
      {"'Introduction to' title",
       {"# Introduction to the special issue on peatland carbon", "Ann Holt1 | Bo Chen2",
        "DOI: 10.1111/gcb.15000", "## Introduction", kProse},
       "10.1111/gcb.15000"},
      {"'Summary of' title",
       {"# Summary of the 2019 workshop on tidal energy", "Ann Holt, Bo Chen",
        "Received 3 January 2020; Accepted 4 February 2020{n}https://doi.org/10.1016/j.renene.2020.03.001",
        kProse},
       "10.1016/j.renene.2020.03.001"},
      // Other common arrangements.
      {"Wiley header block",
       {"Received: 5 May 2019 | Revised: 2 October 2019 | Accepted: 3 October 2019{n}DOI: 10.1111/gcb.14900",
        "PRIMARY RESEARCH ARTICLE", "# Warming and fen methane", "Ann Holt1 | Bo Chen2",
        "Correspondence{n}Ann Holt, Example University.{n}Email: holt@example.edu",
        "Funding information{n}Fen Foundation, Grant/Award Number: 1234", abstract, kProse,
        F("Glob Change Fens. 2020;26:1234–1245. wileyonlinelibrary.com/journal/gcf © 2019 John Wiley & Sons Ltd | 1234")},
       "10.1111/gcb.14900",
       {"More text.", F("Downloaded from https://onlinelibrary.wiley.com/doi/10.1111/gcb.14900 by Example "
                        "University, Wiley Online Library on [01/03/2024].")}},
      {"MDPI footer",
       {"Article", "# Fen tourism and local income", "Ann Holt 1,*, Bo Chen 2 and Carla Ruiz 1",
        "1 Department of Economics, Example University, Town, Country",
        "* Correspondence: holt@example.edu; Tel.: +1-234-567",
        "Received: 5 February 2020; Accepted: 3 March 2020; Published: 5 March 2020", "Abstract: " + kProse,
        "Keywords: tourism; fens",
        F("Sustainable Fens 2020, 12, 1234; doi:10.3390/su12031234 www.mdpi.com/journal/sustainability")},
       "10.3390/su12031234"},
      {"Copernicus header",
       {"Hydrol. Fen Syst. Sci., 24, 1234–1256, 2020{n}https://doi.org/10.5194/hess-24-1234-2020{n}"
        "© Author(s) 2020. This work is distributed under{n}the Creative Commons Attribution 4.0 License.",
        "# Fen runoff in spring", "Ann Holt1 and Bo Chen2", "1Example University, Town, Country",
        "Correspondence: Ann Holt (holt@example.edu)",
        "Received: 3 May 2019 – Discussion started: 20 May 2019{n}Revised: 2 December 2019 – Accepted: "
        "3 January 2020 – Published: 5 March 2020",
        "Abstract. " + kProse},
       "10.5194/hess-24-1234-2020"},
      {"Oxford header",
       {"Nucleic Fens Research, 2020, Vol. 48, No. 6 3000–3012{n}doi: 10.1093/nfr/gkaa100",
        "Published online 20 February 2020", "# Fen microbe genomes", "Ann Holt1,* and Bo Chen2",
        "Received December 3, 2019; Revised February 1, 2020; Editorial Decision February 3, 2020; Accepted "
        "February 5, 2020",
        "ABSTRACT{n}" + kProse},
       "10.1093/nfr/gkaa100",
       {F("Downloaded from https://academic.oup.com/nfr/article/48/6/3000/5734567 by guest on 01 March 2024")}},
      {"Software paper with its archive",
       {"# fenpy: a Python package for fen hydrology", "Ann Holt1 and Bo Chen2",
        "DOI: 10.21105/joss.01234{n}Software{n}• Review{n}• Repository{n}"
        "• Archive: https://doi.org/10.6084/m9.figshare.9876{n}Submitted: 03 January 2020{n}"
        "Published: 05 March 2020{n}License{n}Authors of papers retain copyright.",
        "## Summary", kProse},
       "10.21105/joss.01234"},
      {"Sage box",
       {"# Visitors of fens and their walks", "Ann Holt1 and Bo Chen2",
        "Article{n}Environment and Fens{n}2020, Vol. 52(3) 345–367{n}© The Author(s) 2019{n}"
        "Article reuse guidelines:{n}sagepub.com/journals-permissions{n}DOI: 10.1177/0013916519834567{n}"
        "journals.sagepub.com/home/eaf",
        "Abstract{n}" + kProse},
       "10.1177/0013916519834567"},
      // Running heads and feet that print the DOI without the resolver's address: the header
      // and footer filter lets them through to the reader.
      {"Wiley running head, 'doi:' and no resolver",
       {H("Global Fen Biology (2015) 21, 1234–1245, doi: 10.1111/gfb.12789"), "PRIMARY RESEARCH ARTICLE",
        "# Peat warming and methane", "ANN HOLT* and BO CHEN†", "*Department of Ecology, Example University",
        "Abstract{n}" + kProse, "Keywords: fens, methane", F("© 2014 John Wiley & Sons Ltd 1234")},
       "10.1111/gfb.12789",
       {H("1236 A. HOLT & B. CHEN"), "More text.",
        F("© 2014 John Wiley & Sons Ltd, Global Fen Biology, 21, 1234–1245")}},
      {"Wiley-style running foot on the first page",
       {"# Moths of raised bogs", "Ann Holt and Bo Chen", "Abstract " + kProse, "## Introduction", kProse,
        F("Fen Insect Conservation (2018) 11, 345–356, doi: 10.1111/fic.12290 © 2018 The Royal Fen Society")},
       "10.1111/fic.12290"},
      {"MDPI head",
       {H("Lakes 2019, 11, 1234; doi:10.3390/lakes11061234 www.mdpi.com/journal/lakes"), "Article",
        "# Fen lakes in a drier climate", "Ann Holt 1,* and Bo Chen 2",
        "1 Department of Ecology, Example University, Town, Country",
        "Received: 5 May 2019; Accepted: 3 June 2019; Published: 7 June 2019", "Abstract: " + kProse,
        "Keywords: lakes; fens"},
       "10.3390/lakes11061234"},
      {"JAMA-style foot with the DOI behind the citation",
       {"Original Investigation | Dermatology", "# Itch after fen walks", "Ann Holt, MD; Bo Chen, PhD",
        "Key Points{n}Question Does it itch?{n}Findings Yes.", "Abstract{n}IMPORTANCE " + kProse,
        F("JAMA Fen. 2021;157(3):301-309. doi:10.1001/jamafen.2020.5678 (Reprinted) March 3, 2021 1/9")},
       "10.1001/jamafen.2020.5678"},
      {"Oxford head, the DOI on its second line",
       {H("Fen Bioinformatics, 36(5), 2020, 1234–1240{n}doi: 10.1093/fenbio/btz123{n}"
          "Advance Access Publication Date: 3 October 2019{n}Original Paper"),
        "Genome analysis", "# Aligning fen microbe genomes", "Ann Holt1,* and Bo Chen2",
        "1Department of Computing, Example University", "Abstract{n}Motivation: " + kProse},
       "10.1093/fenbio/btz123",
       {H("2 A.Holt and B.Chen"), "More text."}},
      {"Oxford journal head, the DOI below the pages",
       {H("Journal of Fen Ecology{n}VOLUME 13, NUMBER 2, PAGES 123–134{n}APRIL 2020{n}doi: 10.1093/jfe/rtaa012"),
        "# Shrubs in drained fens", "Ann Holt1 and Bo Chen2,*", "Abstract{n}Aims " + kProse},
       "10.1093/jfe/rtaa012"},
      {"A one-block foot, the DOI on its last line",
       {"# Nitrate in fen streams", "Ann Holt and Bo Chen", "ABSTRACT{n}" + kProse, "## INTRODUCTION", kProse,
        F("Fen Hydrology Research | 51.3 | 2020{n}© 2020 The Authors{n}doi: 10.2166/fhr.2020.123")},
       "10.2166/fhr.2020.123"},
      {"IOP head with its page count",
       {H("Fen Res. Lett. 7 (2012) 034012 (10pp) doi:10.1088/1748-9326/7/3/034012"), "# Fires on dry fens",
        "Ann Holt and Bo Chen", "Abstract " + kProse},
       "10.1088/1748-9326/7/3/034012"},
      // Labels whose DOI stands on the next line.
      {"Permanent link above its DOI",
       {"# Ice on fen lakes", "Ann Holt",
        "Fen Limnology 2020, 4, 12–19{n}Permanent Link:{n}https://doi.org/10.5555/flim.2020.012",
        "Abstract{n}" + kProse},
       "10.5555/flim.2020.012"},
      {"DOI label above a bare DOI",
       {"RESEARCH PAPER", "# Beetles of fen margins", "Ann Holt, Bo Chen",
        "Received 3 May 2020 | Accepted 9 June 2020{n}DOI{n}10.5555/fenent.2020.77", "Abstract " + kProse},
       "10.5555/fenent.2020.77"},
      // This paper's own history and pages named beside its DOI.
      {"Annual review: first published as a review in advance",
       {"# Fens and Their Carbon", "Ann Holt and Bo Chen", "Department of Ecology, Example University",
        "Annu. Rev. Fen Ecol. 2020. 51:1–22{n}First published as a Review in Advance on July 8, 2020{n}"
        "The Annual Review of Fen Ecology is online at fenecol.annualreviews.org{n}"
        "https://doi.org/10.1146/annurev-fenecol-012120-091234{n}"
        "Copyright © 2020 by Annual Reviews. All rights reserved",
        "Keywords{n}fens, carbon", "Abstract{n}" + kProse},
       "10.1146/annurev-fenecol-012120-091234"},
      {"Advance article: first published as one",
       {"# Iron in bog waters", "Ann Holt and Bo Chen",
        "Received 3rd May 2010, Accepted 9th June 2010{n}First published as an Advance Article on the web "
        "12th July 2010{n}DOI: 10.1039/b923456k",
        "Abstract " + kProse},
       "10.1039/b923456k"},
      {"PeerJ side column: a page named after 'can be found'",
       {"# Fen snails after fire", "Ann Holt and Bo Chen", "Abstract{n}" + kProse,
        "Submitted 3 May 2020{n}Accepted 9 June 2020{n}Published 1 July 2020{n}Corresponding author{n}Ann Holt, "
        "holt@example.edu{n}Academic editor{n}Carla Ruiz{n}Additional Information and Declarations can be found on "
        "page 12{n}DOI 10.7717/fenj.9123{n}Copyright{n}2020 Holt and Chen",
        "Subjects Ecology{n}Keywords Snails, Fire"},
       "10.7717/fenj.9123"},
      {"Proceedings chapter foot",
       {"# Counting fen birds from the air", "Ann Holt(B) and Bo Chen", "Example University, Town{n}holt@example.edu",
        "Abstract. " + kProse, "Keywords: Birds · Drones", "## 1 Introduction", kProse,
        "© Springer Nature Switzerland AG 2020{n}A. Holt and B. Chen (Eds.): FENCONF 2020, LNCS 12345, pp. 123–135, "
        "2020.{n}https://doi.org/10.1007/978-3-030-12345-6_10"},
       "10.1007/978-3-030-12345-6_10"},
      {"Article ID and page count in the title block",
       {"Fen Publishing{n}Journal of Fen Science{n}Volume 2020, Article ID 1234567, 12 pages{n}"
        "https://doi.org/10.1155/2020/1234567",
        "Research Article", "# Moss growth under snow", "Ann Holt and Bo Chen",
        "Correspondence should be addressed to Ann Holt; holt@example.edu",
        "Received 3 May 2020; Accepted 9 June 2020; Published 1 July 2020", "Abstract " + kProse},
       "10.1155/2020/1234567"},
      // The own DOI beside another piece's, which a label or the page's kind marks.
      {"Lancet side column: a comment's DOI under the own one",
       {"Articles", "# Clinical features of fen fever in Town", "Ann Holt*, Bo Chen*, Carla Ruiz",
        "Summary{n}Background " + kProse,
        "Lancet 2020; 395: 497–506{n}Published Online{n}January 24, 2020{n}"
        "https://doi.org/10.1016/S0140-6736(20)30183-5{n}See Online/Comment{n}"
        "https://doi.org/10.1016/S0140-6736(20)30185-9{n}*Contributed equally",
        "Department of Fen Medicine, Example Hospital, Town (A Holt MD)"},
       "10.1016/S0140-6736(20)30183-5"},
      {"Side column: see the editorial",
       {"# Fen fever in children", "Ann Holt, Bo Chen", "Summary{n}Background " + kProse,
        "Fen Child Health 2021; 5: 12–20{n}Published Online{n}March 3, 2021{n}https://doi.org/10.5555/fch.2021.012{n}"
        "See Editorial{n}https://doi.org/10.5555/fch.2021.010"},
       "10.5555/fch.2021.012"},
      {"Insight: the related research article in a box, the own DOI in the foot",
       {"INSIGHT", "# FEN VOLES{n}Microbes that digest sedges", "Ann Holt",
        "Related research article Roe C, Poe D. 2020.{n}Fen voles and their microbes. eLife{n}"
        "9:e53456. DOI: 10.7554/eLife.53456",
        kProse, F("Holt. eLife 2020;9:e55555. DOI: https://doi.org/10.7554/eLife.55555 1 of 3")},
       "10.7554/eLife.55555",
       {"More text.", F("Holt. eLife 2020;9:e55555. DOI: https://doi.org/10.7554/eLife.55555 2 of 3")}},
      {"Primer on a highlighted article",
       {"PRIMER", "# How fens remember drought", "Ann Holt",
        "Highlighted article: Roe C, Poe D (2020) Soil moisture memory of grasslands. Fen Biol 18(3): e3000612.{n}"
        "https://doi.org/10.5555/fenbiol.3000612",
        kProse, F("Fen Biology | https://doi.org/10.5555/fenbiol.3000700 March 9, 2020 1 / 4")},
       "10.5555/fenbiol.3000700"},
      {"Linked commentary in the title block",
       {"# Fen births and preterm labour", "Ann Holt, Bo Chen", "DOI: 10.1111/1471-0528.15999",
        "Linked article: This article is commented on by C Roe, pp. 1234 in this issue. To view this mini "
        "commentary visit https://doi.org/10.1111/1471-0528.16000.",
        "Abstract{n}Objective " + kProse},
       "10.1111/1471-0528.15999"},
      {"Book review: the book's citation at its head",
       {"BOOK REVIEW", "# Water in Fens",
        "Luca Ferro. Springer, Cham, 2019. 298 pp. ISBN 978-3-030-22222-1.{n}"
        "https://doi.org/10.1007/978-3-030-22223-8",
        "Reviewed by Ann Holt", kProse, F("Fen Reviews (2020) 12:34–35{n}https://doi.org/10.1007/s11111-020-00123-4")},
       "10.1007/s11111-020-00123-4"},
      {"Book review without a page count, the reviewer in the head's block",
       {"# The Fen Atlas",
        "Dan Roe. Cambridge Fen Press, 2018. ISBN 978-1-108-12345-6.{n}https://doi.org/10.1017/9781108123456{n}"
        "Reviewed by Carla Ruiz, Example University",
        kProse, F("Fen Geography 44 (2019) 201–202 https://doi.org/10.5555/fengeo.2019.201")},
       "10.5555/fengeo.2019.201"},
      {"Data paper citing its data on figshare and OSF",
       {"# Water tables of boreal fens, 2000–2020", "Ann Holt, Bo Chen",
        "Received: 3 May 2021 | Accepted: 9 June 2021{n}DOI: 10.5555/fendata.2021.5",
        "Data citation: Holt A, Chen B (2021) Fen water tables. figshare. https://doi.org/10.6084/m9.figshare.14567",
        "Data: Holt A (2021) Fen wells. OSF. https://doi.org/10.17605/OSF.IO/ABCDE", "Abstract " + kProse},
       "10.5555/fendata.2021.5"},
      // Ordinary pages beside the cues above: referees under "Reviewed by:", Elsevier's
      // older foot with "see front matter".
      {"Referees under 'Reviewed by:' below the DOI",
       {"ORIGINAL RESEARCH{n}published: 3 June 2021{n}doi: 10.3389/ffen.2021.654321", "# Fen frogs in winter",
        "Ann Holt1* and Bo Chen2", "Edited by:{n}Carla Ruiz,{n}Example University, Country",
        "Reviewed by:{n}Dan Roe,{n}Example Institute, Country{n}Eve Poe,{n}Example College, Country", kProse},
       "10.3389/ffen.2021.654321"},
      {"Elsevier's older foot: see front matter",
       {"# Runoff from drained fens", "Ann Holt", "Abstract{n}" + kProse, "## 1. Introduction", kProse,
        "0022-1694/$ - see front matter © 2005 Elsevier B.V. All rights reserved.{n}doi:10.1016/j.jfh.2005.01.001"},
       "10.1016/j.jfh.2005.01.001"},
      // The own DOI printed over a line break: read on into its rest.
      {"PLOS, the DOI wrapped in the Citation box, whole in the footer",
       {"RESEARCH ARTICLE", "# Kelp forests in warm years", "Ann Holt1*, Bo Chen2",
        "Citation: Holt A, Chen B (2020) Kelp forests in warm years. PLoS ONE 15(6): e0234567.{n}"
        "https://doi.org/10.1371/journal.{n}pone.0234567",
        abstract, kProse, F("PLOS ONE | https://doi.org/10.1371/journal.pone.0234567 June 3, 2020 1 / 14")},
       "10.1371/journal.pone.0234567"},
      {"PLOS footer wrapped",
       {"# Kelp forests in cold years", "Ann Holt1*, Bo Chen2", abstract, kProse,
        F("PLOS ONE | https://doi.org/10.1371/journal.{n}pone.0234568 June 3, 2020 1 / 14")},
       "10.1371/journal.pone.0234568"},
      {"Frontiers, the DOI wrapped after its year",
       {"# Kelp and urchins", "Ann Holt1 and Bo Chen2*",
        "ORIGINAL RESEARCH{n}published: 3 June 2020{n}doi: 10.3389/fmars.2020.{n}00123", kProse},
       "10.3389/fmars.2020.00123"},
      {"Springer header, the DOI wrapped at a hyphen",
       {H("Climatic Dynamics (2020) 158:123–145{n}https://doi.org/10.1007/s10584-{n}019-02501-1"),
        "# Drought legacies in lowland grasslands", "Ann Holt 1 · Bo Chen 2", "Abstract " + kProse},
       "10.1007/s10584-019-02501-1"},
      {"DOI wrapped after the registrant's slash",
       {"# Beetles of bog margins", "Ann Holt | Bo Chen",
        "Received: 5 May 2019 | Accepted: 3 October 2019{n}DOI: 10.1002/{n}ece3.6001", abstract, kProse},
       "10.1002/ece3.6001"},
      {"a short rest of a wrapped DOI that a whole copy confirms",
       {"# Beetles of fen margins", "Ann Holt | Bo Chen",
        "Received: 5 May 2019 | Accepted: 3 October 2019{n}DOI: 10.1002/ece3.{n}6003", abstract, kProse,
        F("Fen Ecology. 2020;10:1–9. DOI: 10.1002/ece3.6003")},
       "10.1002/ece3.6003"},
      // OpenEdition: French typesetting puts a no-break space before the label's colon.
      {"OpenEdition, a no-break space before the colon",
       {"# Les tourbières de montagne", "Anne Holt et Bo Chen", "Résumé{n}" + kProse,
        "Référence électronique{n}Anne Holt et Bo Chen, « Les tourbières de montagne », Géomorphologie, vol. 26 "
        "- n° 1 | 2020{n}DOI\u00A0: 10.4000/geomorphologie.14123"},
       "10.4000/geomorphologie.14123"},
      {"a Lancet margin note, the DOI whole in the footer",
       {"# Fen fever in children", "Ann Holt, Bo Chen",
        "Published Online{n}January 24, 2020{n}https://doi.org/10.1016/S0140-6736{n}(20)30184-7 See Comment page 469",
        "## Summary", kProse, F("www.thelancet.com Vol 395 February 15, 2020 https://doi.org/10.1016/S0140-6736(20)30184-7")},
       "10.1016/S0140-6736(20)30184-7"},
      {"a DOI whole above a badge and a page count",
       {"# Fen voles in spring", "Ann Holt, Bo Chen", "Received: 3 May 2020{n}https://doi.org/10.1038/s41586-020-2013-9{n}"
        "Check for updates", "## Abstract", kProse, F("Fen Nature | https://doi.org/10.1038/s41586-020-2013-9 1 of 9")},
       "10.1038/s41586-020-2013-9"},
      {"a DOI at a sentence's end above a date",
       {"# Fen water in spring", "Ann Holt, Bo Chen",
        "Fen Letters 12 (2020) 1-9. https://doi.org/10.5555/fen.2020.12.{n}2 February 2020", abstract, kProse},
       "10.5555/fen.2020.12"},
      // A citing line without the DOI: the DOIs under it are other works' by their cues.
      {"Insight citing itself without its DOI above the related article",
       {"INSIGHT", "# FEN VOLES{n}Sedges and their microbes", "Ann Holt", "Cite this article as: eLife 2020;9:e56789",
        "Related research article Roe C, Poe D. 2020.{n}Fen voles and their microbes. eLife{n}"
        "9:e53456. DOI: 10.7554/eLife.53456",
        kProse, F("Holt. eLife 2020;9:e56789. DOI: https://doi.org/10.7554/eLife.56789 1 of 3")},
       "10.7554/eLife.56789"},
      {"Correction citing itself without its DOI above the original article",
       {"# Correction to: Drought legacies in alpine grasslands", "Ann Holt 1 · Bo Chen 2",
        "Cite this article: Holt A, Chen B (2020) Correction to: Drought legacies in alpine grasslands. "
        "Clim Dyn 160:1–2",
        "The original article can be found online at https://doi.org/10.1007/s10584-019-02500-1.", kProse,
        F("Climatic Dynamics (2020) 160:1–2 https://doi.org/10.1007/s10584-020-02701-x")},
       "10.1007/s10584-020-02701-x"},
      // Labels and page structure of more publishers.
      {"Karger: the article type above the journal's box",
       {H("Original Paper{n}Fen Physiol Biochem 2020;54:123–135{n}DOI: 10.33594/000000201"),
        "# Iron uptake in fen plants", "Ann Holt a Bo Chen b",
        "Received: March 3, 2020{n}Accepted: April 2, 2020{n}Published online: May 1, 2020", "Abstract " + kProse},
       "10.33594/000000201"},
      {"Karger: the article type as the page's first line",
       {"Original Paper", "Fen Physiol Biochem 2020;54:136–145{n}DOI: 10.33594/000000202",
        "# Zinc uptake in fen plants", "Ann Holt a Bo Chen b", "Abstract " + kProse},
       "10.33594/000000202"},
      {"Emerald foot line with the year and page range",
       {"# Managing fen reserves", "Ann Holt and Bo Chen", "Abstract{n}Purpose – " + kProse,
        "Keywords Fens, Reserves{n}Paper type Research paper",
        "Received 3 May 2019{n}Revised 2 October 2019{n}Accepted 9 December 2019",
        "Journal of Fen Management{n}Vol. 12 No. 3, 2020 pp. 123-145{n}© Emerald Publishing Limited{n}0000-0000{n}"
        "DOI 10.1108/JFM-01-2020-0001",
        "## Introduction", kProse},
       "10.1108/JFM-01-2020-0001"},
      {"Thieme: the Bibliography box",
       {"# Fen fever in adults", "Ann Holt, Bo Chen", "Abstract{n}" + kProse,
        "Bibliography{n}DOI https://doi.org/10.1055/a-1234-5678{n}Published online: 3.5.2020{n}"
        "Fen Med 2020; 12: 123–130{n}© Georg Thieme Verlag KG Stuttgart · New York{n}ISSN 0000-0000",
        "## Introduction", kProse},
       "10.1055/a-1234-5678"},
      {"SIAM: the DOI. label under the key words",
       {"# Fast solvers for fen flow", "ANN HOLT† AND BO CHEN‡", "Abstract. " + kProse,
        "Key words. fens, solvers{n}AMS subject classifications. 65F10{n}DOI. 10.1137/19M1234567",
        "## 1. Introduction", kProse},
       "10.1137/19M1234567"},
      {"AGU: Supporting Information: in the side column",
       {H("JGR Fens"), "RESEARCH ARTICLE{n}10.1029/2019JG005432",
        "Supporting Information:{n}• Supporting Information S1", "Key Points:{n}• Fens store carbon",
        "Correspondence to:{n}A. Holt,{n}holt@example.edu",
        "Citation:{n}Holt, A., & Chen, B. (2020). Carbon in fens. JGR: Fens, 125, e2019JG005432. "
        "https://doi.org/10.1029/2019JG005432",
        "Received 3 DEC 2019{n}Accepted 2 MAR 2020", "# Carbon in fens", "Ann Holt1 and Bo Chen2",
        "Abstract " + kProse},
       "10.1029/2019JG005432"},
  };
}

// First pages whose printed DOIs are other works' (with the own one beside them, or none), and
// pages whose own DOI cannot be read whole.
std::vector<Layout> OtherWorksLayouts() {
  // An empty DOI means the right answer is none, although the page prints DOIs. Only the Elsevier
  // corrigendum and the Springer correction have one of their own to find. Some rows are the other
  // half of a pair in the list above: "10.1002/ece3.{n}6003" is read there because the footer
  // prints it whole, while "10.1002/ece3.{n}6002" stands here without a second copy and must give
  // nothing. Changing the reader for one half should be checked against the other.
  return {
      {"another work's DOI under a copyright line that cites it",
       {"# Peat moss after fire", "Ann Holt, Bo Chen", "Abstract " + kProse,
        "Figure 1 © 2019 Fen Press, reprinted from Holm I, Sato R (2019) Fen ice. J Glaciol 65: 1–9.{n}"
        "10.1002/ece3.5712"},
       ""},
      {"another work's DOI under a copyright line",
       {"# Peat moss after fire", "Ann Holt, Bo Chen", "Abstract " + kProse,
        "Photograph © 2019 Ingrid Holm, first shown in{n}10.1002/ece3.5712"},
       ""},
      {"Elsevier corrigendum",
       {"Contents lists available at ScienceDirect{n}Journal of Fen Hydrology",
        "# Corrigendum to “Runoff from drained fens” [J. Fen Hydrol. 580 (2020) 124000]", "Ann Holt a,*, Bo Chen b",
        "The authors regret that Fig. 2 was printed wrongly. The authors would like to apologise for any "
        "inconvenience caused.",
        "DOI of original article: https://doi.org/10.1016/j.jfh.2019.124000{n}* Corresponding author.{n}"
        "E-mail address: holt@example.edu (A. Holt).",
        "https://doi.org/10.1016/j.jfh.2020.125000{n}Available online 3 May 2020{n}"
        "0022-1694/ © 2020 Elsevier B.V. All rights reserved."},
       "10.1016/j.jfh.2020.125000"},
      {"Springer correction",
       {H("Climatic Dynamics (2020) 160:1–2{n}https://doi.org/10.1007/s10584-020-02700-x"),
        "# Correction to: Drought legacies in alpine grasslands", "Ann Holt1 · Bo Chen2",
        "Published online: 3 May 2020{n}© Springer Nature B.V. 2020",
        "The original article can be found online at https://doi.org/10.1007/s10584-019-02500-1.",
        "In the original publication of this article, Fig. 2 was wrong."},
       "10.1007/s10584-020-02700-x"},
      {"Retraction note",
       {"# Retraction Note: Drought legacies in alpine grasslands", "Ann Holt, Bo Chen",
        "Retraction to: Fen Plants https://doi.org/10.1038/s41477-019-0500-1, published online 3 March 2019.",
        "The authors have retracted this article."},
       ""},
      {"Matters arising reply",
       {"# Reply to: Tidal heating of icy moons", "Ann Holt & Bo Chen",
        "replying to C. Roe Fen Nature https://doi.org/10.1038/s41586-019-1234-5 (2019)", kProse},
       ""},
      {"Book chapter with the book's DOI",
       {"Chapter 2", "# Peatland hydrology", "Ann Holt", "Abstract " + kProse, "Keywords Fens · Water",
        "In: B. Chen (ed.), Handbook of Fens. Springer, Cham, 2020.{n}https://doi.org/10.1007/978-3-030-12345-6"},
       ""},
      {"Data availability with a repository's DOI",
       {"# Moss cover in boreal fens", "Ann Holt, Bo Chen", "## Abstract", kProse,
        "## Data availability statement",
        "The data that support the findings of this study are openly available in Fen Archive at "
        "https://doi.org/10.1594/PANGAEA.912345.",
        "Funded by the Fen Foundation (https://doi.org/10.13039/501100000780)."},
       ""},
      {"A label of another thing in the title block",
       {"# Fen atlas of the north", "Ann Holt", "Based on: https://doi.org/10.5555/thesis.1", "## Abstract", kProse},
       ""},
      {"A first publication told in the introduction",
       {"# Fen atlas of the north", "Ann Holt", "## Abstract", kProse, "## 1 Introduction",
        "The map was first published at https://doi.org/10.5555/map.1 and is used here."},
       ""},
      {"Editorial without an abstract citing in its opening",
       {"# Editorial: Fens in a warmer world", "Ann Holt",
        "This issue collects eleven papers on fens and their water. Holt et al. (2020; "
        "https://doi.org/10.5555/a.1) received the most attention of them, and their survey was "
        "published 3 weeks later in the same journal."},
       ""},
      {"Author manuscript pointing to its journal version",
       {"# Fen atlas of the north", "Ann Holt",
        "Published as: Holt A (2021) Fen atlas of the north. J Fen 3:4. https://doi.org/10.5555/vor.1",
        "## Abstract", kProse},
       ""},
      {"bioRxiv preprint now published",
       {"# Soil moisture memory", "Ann Holt", "Now published in Fen Plants doi: 10.1038/s41477-020-0600-2",
        "## Abstract", kProse},
       ""},
      {"Data article's specifications table",
       {"# Water table data of boreal fens", "Ann Holt", "## Abstract", kProse, "Specifications table",
        "Data accessibility Repository name: Mendeley Data{n}Data identification number: 10.17632/abcd.1{n}"
        "Direct URL to data: https://doi.org/10.17632/abcd.1"},
       ""},
      {"Review citing in its first page",
       {"# Fens in a warmer world: a review", "Ann Holt", "## Abstract", kProse, "## 1 Introduction",
        "Fens store a third of soil carbon (Roe et al., 2019; https://doi.org/10.5555/cited.3), as the global "
        "survey shows (doi:10.5555/cited.4).",
        "1 See https://doi.org/10.6084/m9.figshare.123 for the map."},
       ""},
      {"A running head pointing to two other works",
       {H("See also: doi:10.5555/fen.a; doi:10.5555/fen.b"), "# Fen atlas of the north", "Ann Holt", "## Abstract",
        kProse},
       ""},
      {"Book review without the review's own DOI",
       {"# Water in Fens", "Luca Ferro. Springer, Cham, 2019. 298 pp. ISBN 978-3-030-22222-1.{n}"
        "https://doi.org/10.1007/978-3-030-22223-8", "Reviewed by Ann Holt", kProse},
       ""},
      {"Book review, the price and binding in the head",
       {"# Bogs of the North", "By Dan Roe. Fen University Press, 2020. £45.00 (hardback).{n}"
        "https://doi.org/10.5555/fup.bogs", kProse},
       ""},
      {"Highlighted article only",
       {"# How fens remember drought", "Ann Holt",
        "Highlighted article: Roe C (2020) Soil moisture memory. https://doi.org/10.5555/fenbiol.3000612", kProse},
       ""},
      {"Original article named with a colon at the head",
       {"# Fen atlas of the north: erratum", "Ann Holt",
        "Original article: Holt A (2021) Fen atlas of the north. J Fen 3:4. https://doi.org/10.5555/vor.2", kProse},
       ""},
      {"A supplement headed Supporting Information",
       {"## Supporting Information", "# Fen atlas of the north", "DOI: 10.5555/si.1", kProse}, ""},
      // An own DOI that may be cut short: none rather than a prefix.
      {"a short rest of a wrapped DOI alone on its line",
       {"# Beetles of fen edges", "Ann Holt | Bo Chen",
        "Received: 5 May 2019 | Accepted: 3 October 2019{n}DOI: 10.1002/ece3.{n}6002", "## Abstract", kProse},
       ""},
      {"a Lancet margin note, the rest followed by a pointer",
       {"# Fen fever in adults", "Ann Holt, Bo Chen",
        "Published Online{n}January 24, 2020{n}https://doi.org/10.1016/S0140-6736{n}(20)30183-5 See Comment page 469",
        "## Summary", kProse},
       ""},
      {"a DOI cut after a digit, the rest followed by a badge",
       {"# Fen voles under snow", "Ann Holt, Bo Chen", "Received: 3 May 2020{n}https://doi.org/10.1038/s41586-02{n}"
        "0-2012-7 Check for updates", "## Abstract", kProse},
       ""},
      {"a DOI cut at a hyphen without its rest",
       {"# Beetles of fen pools", "Ann Holt | Bo Chen", "DOI: 10.1002/ece3-", "## Abstract", kProse}, ""},
      {"Data on OSF and figshare only",
       {"# Fen wells", "Ann Holt", "Data: OSF https://doi.org/10.17605/OSF.IO/ABCDE",
        "Figures: https://doi.org/10.6084/m9.figshare.1", "## Abstract", kProse},
       ""},
  };
}

// Both lists are run here under both joins, so gaining a DOI in one place cannot hide losing the
// restraint shown in the other. Each row is checked by itself with EXPECT, so a run reports the
// complete set of failing layouts and does not stop at the first. The text that was read is part
// of the message, because it, and not the row, is what the reader saw.
TEST(FirstPageDOI, CommonLayoutsGiveTheirOwnDOI) {
  // A line break and a blank are different inputs to the reader: with "\n" a label and its DOI may
  // stand on two lines, with " " the whole block is one line and a rule that looks at line starts
  // or line ends finds none inside it. A rule that works for one join only fails in one half of
  // this loop.
  for (std::string_view join : {"\n", " "}) {
    // A word for the messages, as a bare line break or blank would not be visible in the output.
    const std::string how = join == "\n" ? "lines" : "blanks";
    // The counters start again for each join. A row that gives no DOI raises neither of them, so
    // right + wrong can be smaller than the number of rows, and the difference is the number of
    // papers left without a DOI.
    int right = 0, wrong = 0;
    // Kept in a variable because the list is needed twice, for the loop and for its size in the
    // printed line.
    const std::vector<Layout> own = OwnDOILayouts();
    for (const Layout& l : own) {
      // A copy, as the later pages and the references are appended to it and the row itself is
      // const.
      std::vector<std::string> blocks = l.blocks;
      // The order matters: the first page, then what follows it, then the references. A stamp in
      // later_pages thus repeats after the first page's body, which is how a running header or
      // footer shows itself in a real document.
      blocks.insert(blocks.end(), l.later_pages.begin(), l.later_pages.end());
      // The references bring DOIs that are other works' into the text of each row. A reader that
      // took just any DOI, or the last one, would be caught by this even in a layout that prints a
      // single DOI on its first page.
      blocks.insert(blocks.end(), kRest.begin(), kRest.end());
      const std::string text = Page(blocks, join);
      const std::string got = extractDOI(text);
      // The key is used for comparing and counting only. The raw `got` is kept beside it, because
      // the check further down has to ask about the value exactly as the reader returned it.
      const std::string key = literature::NormalizeDOIForDedupe(got);
      // Both sides go through the same function, so differences that it levels out do not count as
      // errors. An empty answer for a row that has a DOI fails here, as does any other DOI.
      EXPECT_EQ(key, literature::NormalizeDOIForDedupe(l.doi)) << l.name << " (" << how << ")\n" << text;
      if (key == literature::NormalizeDOIForDedupe(l.doi)) ++right;
      // The test for an empty key separates a wrong DOI from a missing one. Storing another
      // paper's DOI would tie the upload to the wrong work, while none merely leaves a gap, so
      // only the first kind is counted as wrong.
      if (!key.empty() && key != literature::NormalizeDOIForDedupe(l.doi)) ++wrong;
      // What the reader takes, a model's answer of it counts too.
      if (!got.empty()) {
        // Ties the two readers together: a DOI that extractDOI returns must also be accepted by
        // doiInFrontMatter on the same text. A rule changed in one of them and not in the other
        // shows up here. With an empty answer there is nothing to ask about, hence the condition
        // around it.
        EXPECT_TRUE(doiInFrontMatter(text, got)) << l.name << " (" << how << ")";
      }
    }
    // The returned list is a temporary, but the range-based for keeps it alive until the loop
    // ends, so the references to its rows stay valid.
    for (const Layout& l : OtherWorksLayouts()) {
      std::vector<std::string> blocks = l.blocks;
      // The references are appended here too. A page whose right answer is none has to stay
      // without a DOI even though its later text prints several.
      blocks.insert(blocks.end(), kRest.begin(), kRest.end());
      const std::string text = Page(blocks, join);
      // For a row with an empty DOI this demands that nothing was read; for the two corrections it
      // demands their own DOI and not that of the article they correct.
      EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), literature::NormalizeDOIForDedupe(l.doi))
          << l.name << " (" << how << ")\n" << text;
    }
    // Each wrong row has already failed on its own above. This repeats the result as one number
    // for the join, apart from rows that were merely missed, so the log tells the graver kind of
    // failure at a glance.
    EXPECT_EQ(wrong, 0) << how;
    // Printed on success as well, so a run leaves a figure for each join. It is information only:
    // no check looks at `right`.
    std::cout << "own DOI stored (" << how << "): " << right << " of " << own.size() << "\n";
  }
}

// A DOI the reader cannot be sure is whole: a model's answer counts only as the joined DOI.
TEST(FirstPageDOI, AWrappedDOIOfUnsureRestCountsOnlyJoined) {
  // With the line break the rest "6002" stands alone on its line; with the blank it follows on the
  // same line behind "ece3.". The reader is expected to be equally unsure in both cases.
  for (std::string_view join : {"\n", " "}) {
    // There is no footer or header that prints the DOI a second time, and that is the point of the
    // page: nothing in it confirms that "6002" belongs to "10.1002/ece3.".
    const std::string text = Page({"# Beetles of fen edges", "Ann Holt | Bo Chen",
                                   "Received: 5 May 2019{n}DOI: 10.1002/ece3.{n}6002", "## Abstract", kProse},
                                  join);
    // Compared with the empty string directly, without normalizing, so a non-empty answer of any
    // shape fails, the cut part included.
    EXPECT_EQ(extractDOI(text), "") << text;
    // The stricter and the looser reader part here. When a DOI comes from outside and equals the
    // two pieces put together, the page does support it, so it is accepted although extractDOI
    // would not offer it.
    EXPECT_TRUE(doiInFrontMatter(text, "10.1002/ece3.6002")) << text;
    // The part before the break, given without its full stop, is a well-formed DOI and is a prefix
    // of what the page prints. Accepting it because its characters occur in the text would store a
    // cut DOI, so a match has to take the break into account.
    EXPECT_FALSE(doiInFrontMatter(text, "10.1002/ece3")) << text;
  }
}

// A first page with its own DOI printed as `printed` in the title block's foot, each case beside
// the same page printed plainly: the DOI read is the whole one.
struct PrintedDOICase {
  // Appears only in the failure message, with the join and with "plain" or "as printed".
  const char* name;
  // In the rows the placeholder stands once, in a block of the title area or, in the last row, in
  // the foot block. Copies in a header or footer are written out in full, so they stay whole
  // whichever printing is put in.
  std::vector<std::string> blocks;  // "{doi}" stands for the printing
  // `printed` may hold the join marker "{n}" or invisible characters; `plain` is the same DOI
  // without the break. Both include the resolver's address where the page prints it and leave it
  // out where the block has its own label.
  std::string printed, plain;
  // Without the resolver's address and without a sentence's full stop. The last row prints
  // "10.1109/TPAMI.2008.123." in both forms and expects "10.1109/TPAMI.2008.123".
  std::string doi;  // what is read from either page
};

// Each page is read twice, broken and plain, and must give the same DOI. The plain reading is the
// control: if it fails too, the fault lies in how the layout is read and not in how the break is
// mended.
TEST(FirstPageDOI, TheOwnDOIIsReadWholeHoweverATypesetterBreaksIt) {
  // Shared by the rows so that they differ only in how and where the DOI is printed.
  const std::string title = "# Runoff from drained fens", authors = "Ann Holt, Bo Chen";
  const PrintedDOICase cases[] = {
      {"cut after a digit, whole in the header",
       {H("Journal of Fen Hydrology 590 (2020) 125123{n}https://doi.org/10.1016/j.jfh.2020.125123"), title, authors,
        "{doi}{n}Received 3 May 2020", "## Abstract", kProse},
       "https://doi.org/10.1016/j.jfh.2020.1251{n}23", "https://doi.org/10.1016/j.jfh.2020.125123",
       "10.1016/j.jfh.2020.125123"},
      {"cut after a letter, whole in the footer",
       {title, authors, "Received 3 May 2020{n}DOI: {doi}", "## Abstract", kProse,
        F("Fen Indicators 117 (2020) 106123 https://doi.org/10.1016/j.fenind.2020.106123")},
       "10.1016/j.fen{n}ind.2020.106123", "10.1016/j.fenind.2020.106123", "10.1016/j.fenind.2020.106123"},
      {"a typesetter's hyphen, whole in the footer",
       {title, authors, "Received 3 May 2020{n}DOI: {doi}", "## Abstract", kProse,
        F("Fen Indicators 117 (2020) 106124 https://doi.org/10.1016/j.fenind.2020.106124")},
       "10.1016/j.fen-{n}ind.2020.106124", "10.1016/j.fenind.2020.106124", "10.1016/j.fenind.2020.106124"},
      {"a soft hyphen inside",
       {title, authors, "Received 3 May 2020{n}DOI: {doi}", "## Abstract", kProse},
       "10.1080/17445647\u00AD.2020.1712345", "10.1080/17445647.2020.1712345", "10.1080/17445647.2020.1712345"},
      {"a zero-width space inside",
       {title, authors, "Received 3 May 2020{n}https://doi.org/{doi}", "## Abstract", kProse},
       "10.1117/1\u200B.JRS.14.012345", "10.1117/1.JRS.14.012345", "10.1117/1.JRS.14.012345"},
      {"joiners, a word joiner and a byte-order mark inside",
       {title, authors, "Received 3 May 2020{n}DOI: {doi}", "## Abstract", kProse},
       "10.5555/fen\u200C.2020\u200D.12\u20603\uFEFF4", "10.5555/fen.2020.1234", "10.5555/fen.2020.1234"},
      {"a soft hyphen where the line breaks",
       {title, authors, "Received 3 May 2020{n}DOI: {doi}", "## Abstract", kProse},
       "10.5555/fen.2020.\u00AD{n}00777", "10.5555/fen.2020.00777", "10.5555/fen.2020.00777"},
      {"cut after an underscore",
       {title, authors, "Received 3 May 2020{n}{doi}", "## Abstract", kProse},
       "https://doi.org/10.1007/978-3-030-45123-4_{n}12", "https://doi.org/10.1007/978-3-030-45123-4_12",
       "10.1007/978-3-030-45123-4_12"},
      {"a sentence's end over an ISSN and a price",
       {title, authors, "## Abstract", kProse,
        "Manuscript received 3 May 2008; revised 2 June 2008.{n}Digital Object Identifier {doi}{n}"
        "0162-8828/09/$25.00 © 2009 IEEE"},
       "10.1109/TPAMI.2008.123.", "10.1109/TPAMI.2008.123.", "10.1109/TPAMI.2008.123"},
  };
  // The join also goes into the break inside the DOI. For the first row this gives
  // "10.1016/j.jfh.2020.1251" and then "23" either on the next line or behind a blank, and both
  // have to end as 10.1016/j.jfh.2020.125123.
  for (std::string_view join : {"\n", " "}) {
    const std::string how = join == "\n" ? "lines" : "blanks";
    for (const PrintedDOICase& c : cases) {
      // The broken printing comes first, then the plain one, on pages that are otherwise
      // identical.
      for (bool plain : {false, true}) {
        // Both branches are const strings of the row, so the reference is bound to one of them and
        // no copy is made.
        const std::string& printing = plain ? c.plain : c.printed;
        std::vector<std::string> blocks;
        // The DOI is put in before Page is called, because `printed` may bring its own "{n}",
        // which Page then replaces together with the others in the block. The other way round, the
        // marker inside the DOI would stay in the text as three literal characters.
        for (const std::string& b : c.blocks) blocks.push_back(base::ReplaceAll(b, "{doi}", printing));
        const std::string text = Page(blocks, join);
        const std::string got = extractDOI(text);
        // The message names the row, the join and the printing, since the same row is read four
        // times and may fail in only one of them.
        EXPECT_EQ(literature::NormalizeDOIForDedupe(got), literature::NormalizeDOIForDedupe(c.doi))
            << c.name << " (" << how << ", " << (plain ? "plain" : "as printed") << ")\n"
            << text;
        // Asks about the expected DOI and not about `got`, so the second reader is tested on its
        // own. It must accept the whole DOI on the broken page even if extractDOI had missed it.
        EXPECT_TRUE(doiInFrontMatter(text, c.doi)) << c.name << " (" << how << ")";
      }
    }
  }
}

// The same page with its own DOI printed whole in the footer and, in the title block, cut after
// any of its characters, with or without a hyphen added at the break: the DOI read is the
// paper's or none, never another.
TEST(FirstPageDOI, AWrappedOwnDOIGivesItselfOrNoneNeverAnother) {
  // Different shapes, so that cuts fall at different kinds of places: long runs of digits, hyphens
  // and an underscore, brackets, a word followed by a dot, and capitals with a year.
  const std::string dois[] = {"10.1016/j.jfh.2020.125123", "10.1007/978-3-030-45123-4_12",
                              "10.1016/S0140-6736(20)30183-5", "10.1371/journal.pone.0234567",
                              "10.1109/TPAMI.2008.123"};
  // Counted because the check inside the loop also accepts an empty answer: a reader that always
  // gave none would pass each page. Comparing the two counts at the end is what makes such a
  // reader fail.
  size_t whole = 0, none = 0;
  for (const std::string& doi : dois) {
    // Worked out once for each DOI, as it is compared with the normalized answer for each of its
    // cuts.
    const std::string key = literature::NormalizeDOIForDedupe(doi);
    for (std::string_view join : {"\n", " "}) {
      // Runs from 1 to size() - 1, so neither part is ever empty. The cuts include places inside
      // "10.1016" and next to the slash, where the first part is not yet a DOI. For the 25
      // characters of 10.1016/j.jfh.2020.125123 there are 24 cuts, and with two hyphen forms, two
      // labels and two joins that makes 192 pages.
      for (size_t cut = 1; cut < doi.size(); ++cut) {
        // With the hyphen the first part ends in a character that may or may not belong to the
        // DOI. Cut at 10, "10.1016/j.-" over "jfh.2020.125123" must not come out with the hyphen
        // left in, while 10.1007/978-3-030-45123-4_12 has hyphens of its own that must not be
        // lost.
        for (const char* added : {"", "-"}) {
          // The label is a std::string so that the additions in the next line start from a string
          // object. The two forms differ in what stands directly before the DOI: a word with a
          // blank, or an address that runs into it.
          for (const std::string label : {"DOI: ", "https://doi.org/"}) {
            // For 10.1109/TPAMI.2008.123 with cut 18 and no hyphen this gives "DOI:
            // 10.1109/TPAMI.2008{n}.123". The first part is a plausible DOI by itself, so taking
            // it would look right and be another DOI.
            const std::string wrapped = label + doi.substr(0, cut) + added + "{n}" + doi.substr(cut);
            // The footer prints the DOI whole behind the resolver's address. The title block is
            // read before it, so a reader that stopped at the first thing shaped like a DOI would
            // return the cut part.
            const std::string text =
                Page({"# Runoff from drained fens", "Ann Holt, Bo Chen", "Received 3 May 2020{n}" + wrapped,
                      "## Abstract", kProse, F("Fen Letters 12 (2020) 1-9 https://doi.org/" + doi)},
                     join);
            const std::string got = literature::NormalizeDOIForDedupe(extractDOI(text));
            // An empty answer is allowed and a different DOI is not. A missing DOI can still be
            // filled in later, whereas a cut one would be stored as if it were complete.
            EXPECT_TRUE(got.empty() || got == key) << got << "\n" << text;
            (got == key ? whole : none) += 1;
          }
        }
      }
    }
  }
  // Most cuts are read whole: the footer's copy confirms the join.
  EXPECT_GT(whole, none);
}

// The same cuts with text behind the DOI's rest and no copy elsewhere ("See Comment page 469"
// under a margin note's DOI): what the reader takes is the whole DOI or none, never the part
// before the break. The rest alone at its line's end is joined as before.
TEST(FirstPageDOI, ACutDOIWithTextBehindItsRestIsWholeOrNone) {
  // The list has one more DOI than the test before, 10.1038/s41586-020-2012-7, whose hyphens stand
  // between digits. A cut there leaves a rest like "2012-7" that could as well be a number of its
  // own.
  const std::string dois[] = {"10.1016/j.jfh.2020.125123", "10.1007/978-3-030-45123-4_12",
                              "10.1016/S0140-6736(20)30183-5", "10.1371/journal.pone.0234567",
                              "10.1038/s41586-020-2012-7", "10.1109/TPAMI.2008.123"};
  for (const std::string& doi : dois) {
    const std::string key = literature::NormalizeDOIForDedupe(doi);
    for (std::string_view join : {"\n", " "}) {
      // Same cuts as in the test before, each part keeping at least one character. What differs is
      // the page: nothing below or above repeats the DOI, so the reader has only the break itself
      // to judge by.
      for (size_t cut = 1; cut < doi.size(); ++cut) {
        for (const char* added : {"", "-"}) {
          // The tails begin in different ways, and the last one starts with a digit. A cut before
          // the final "123" then gives "123 3 May 2020 Accepted", where the reader has to tell the
          // rest of the DOI from the day of a date.
          for (const char* behind : {" See Comment page 469", " Check for updates", " 3 May 2020 Accepted"}) {
            for (const std::string label : {"DOI: ", "https://doi.org/"}) {
              // The tail follows the rest directly on its line and the hyphen stands before the
              // break. For "DOI: ", cut 7 of 10.1038/s41586-020-2012-7 and the first tail, the
              // text is "DOI: 10.1038{n}/s41586-020-2012-7 See Comment page 469".
              const std::string wrapped = label + doi.substr(0, cut) + added + "{n}" + doi.substr(cut) + behind;
              const std::string text = Page(
                  {"# Runoff from drained fens", "Ann Holt, Bo Chen", "Received 3 May 2020{n}" + wrapped, "## Abstract",
                   kProse},
                  join);
              const std::string got = literature::NormalizeDOIForDedupe(extractDOI(text));
              // Nothing is counted here, so none would do for each of these pages. The loop at the
              // end of the test, with the DOI printed whole, is what keeps the reader from giving
              // up on pages of this kind altogether.
              EXPECT_TRUE(got.empty() || got == key) << got << "\n" << text;
            }
          }
        }
      }
    }
  }
  // Printed whole with the same text behind it: read.
  for (std::string_view join : {"\n", " "}) {
    // The DOI is unbroken here and the pointer comes after the join. With the blank it follows on
    // the DOI's own line, so "See" must be left out of the DOI; with the line break it must not be
    // taken for the DOI's rest.
    for (const std::string& doi : dois) {
      const std::string text = Page({"# Runoff from drained fens", "Ann Holt, Bo Chen",
                                     "Received 3 May 2020{n}DOI: " + doi + "{n}See Comment page 469", "## Abstract",
                                     kProse},
                                    join);
      // Here an empty answer is a failure. Together with the loop above this says that text behind
      // a DOI may make the reader doubt a broken one, but not a whole one.
      EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), literature::NormalizeDOIForDedupe(doi)) << text;
    }
  }
}

// A DOI that ends a citation of another work (its authors, journal, year and pages) is that
// work's, whatever label stands before it; beside them, the page's own citation, with its own
// authors or none.
TEST(FirstPageDOI, ADOIEndingAnotherWorksCitationIsThatWorks) {
  // The page's own citation as a running foot: journal, year and pages without any names. Its
  // journal and volume are the same as in several of the other works' citations below, so those
  // cannot be told apart by the venue.
  const std::string footer = "Br J Fen 2020; 183: 1–9 | https://doi.org/10.1111/bjf.19000";
  // The struct has no name because it serves this table only; the loop takes its rows with auto.
  // The table's pairs are worth reading together. "Holt A, Chen B. Br J Fen 2020; 183: 1–9."
  // without a label and without a footer gives none, the same words behind "Cite this article:"
  // give the DOI, and the citation without any names gives it too.
  const struct {
    const char* name;
    // Placed in the title block, between the authors and the abstract, which is also where a
    // paper's own citation line often stands. Position alone therefore cannot decide the answer.
    std::string line;
    // Where this is false the line's DOI is the only one on the page. That shows whether the
    // reader would fall back to another work's DOI when there is no better one.
    bool with_footer;
    // With the footer present this is the footer's DOI in each row. Without it, it is either empty
    // or the DOI of the line itself.
    std::string doi;
  } cases[] = {
      {"a linked comment", "Linked Comment: Roe C. Br J Fen 2020; 183:12–13. https://doi.org/10.1111/bjf.19123", true,
       "10.1111/bjf.19000"},
      {"a companion piece", "Companion piece: Roe C, Poe D (2020) Fen voles. J Fen Ecol 12:3–4. doi:10.5555/jfe.2020.34",
       true, "10.1111/bjf.19000"},
      {"a citation without a label", "Roe C. Br J Fen 2020; 183:12–13. https://doi.org/10.1111/bjf.19124", true,
       "10.1111/bjf.19000"},
      {"initials before the name", "Commented on by: C. Roe. Br J Fen 2020; 183: 14. https://doi.org/10.1111/bjf.19125",
       true, "10.1111/bjf.19000"},
      {"another work's citation, no own DOI", "Linked Comment: Roe C. Br J Fen 2020; 183:12–13. "
       "https://doi.org/10.1111/bjf.19126", false, ""},
      {"the page's own citation", "Holt A, Chen B. Br J Fen 2020; 183: 1–9. https://doi.org/10.1111/bjf.19000", true,
       "10.1111/bjf.19000"},
      // Without a label that says so, a citation naming the page's authors may be their other work.
      {"a citation naming the page's authors alone", "Holt A, Chen B. Br J Fen 2020; 183: 1–9. "
       "https://doi.org/10.1111/bjf.19001", false, ""},
      {"the page's own citation behind its label", "Cite this article: Holt A, Chen B. Br J Fen 2020; 183: 1–9. "
       "https://doi.org/10.1111/bjf.19003", false, "10.1111/bjf.19003"},
      {"the page's own citation without names", "Br J Fen 2020; 183: 1–9. https://doi.org/10.1111/bjf.19002", false,
       "10.1111/bjf.19002"},
  };
  for (std::string_view join : {"\n", " "}) {
    for (const auto& c : cases) {
      std::vector<std::string> blocks = {"# Fen fever in adults", "Ann Holt, Bo Chen", c.line, "## Abstract", kProse};
      // The footer comes last, after the abstract, so the line in the title block is met first.
      // Passing a row with a footer needs the first DOI to be turned down and the later one taken.
      if (c.with_footer) blocks.push_back(F(footer));
      const std::string text = Page(blocks, join);
      EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), literature::NormalizeDOIForDedupe(c.doi))
          << c.name << "\n" << text;
    }
  }
}

// The page's own citation behind a label that says so ("Cite this article:", "To cite this
// article:", "Please cite this article as:"), in its footer or its title block, DOI labelled or
// not, gives the own DOI; the same citation without the label names a work, which may be
// another. A DOI closing the citation's sentence ends there: the identifier printed under it
// (a PII, an ISSN) is none of it.
TEST(FirstPageDOI, ThePapersOwnCitationLabelledSoGivesItsDOI) {
  // It has full stops between groups of digits, so one row below can break it after
  // "10.1016/j.fenres." and leave "2020.01.005" for the next line.
  const std::string own = "10.1016/j.fenres.2020.01.005";
  // The same words are used with and without a label, and its title and authors are those of the
  // page. Only what stands in front of it, and where it is set, changes from row to row.
  const std::string citation = "Holt A, Chen B (2020) Fen voles and drought. Fen Res 12(3): 101–109.";
  // Two rules meet in this table. A label makes the citation the page's own, in a footer as in the
  // title block, but "Please cite the original article:" is no such label although it holds the
  // word "cite". And a full stop before a break does not settle the matter by itself:
  // "10.1016/j.fenres.{n}2020.01.005" is joined, while after "2020.01.005." the following
  // "S0034-4257(20)30012-3" or "0034-4257" is not.
  const struct {
    const char* name;
    std::string line;
    // Chooses between a footer stamp after the abstract and a Text block before it. The
    // distinction matters because a stamp first has to pass the text reader's header and footer
    // filter.
    bool footer;
    std::string doi;
  } cases[] = {
      {"Cite this article, footer", "Cite this article: " + citation + " https://doi.org/" + own, true, own},
      {"To cite this article, footer", "To cite this article: " + citation + " DOI: " + own, true, own},
      {"Please cite this article as, footer", "Please cite this article as: " + citation + " doi:" + own, true, own},
      {"Cite this article as, footer", "Cite this article as: " + citation + "{n}https://doi.org/" + own, true, own},
      {"Recommended citation, footer", "Recommended citation: " + citation + " https://doi.org/" + own, true, own},
      {"Citation inside a licence footer",
       "Copyright: © 2020 Holt et al. This is an open access article distributed under the terms of the Creative "
       "Commons Attribution License, which permits unrestricted use.{n}Citation: " + citation + " https://doi.org/" +
           own,
       true, own},
      {"Citation inside a licence line, footer",
       "© 2020 Holt et al. This is an open access article. Citation: " + citation + " https://doi.org/" + own,
       true, own},
      // Another work's citation behind a sentence that points to it, in the same footer: none.
      {"the original article's citation inside a notice footer",
       "© 2020 Holt et al. This is a correction notice. Please cite the original article: " + citation +
           " https://doi.org/" + own,
       true, ""},
      {"Suggested citation, title block", "Suggested citation: " + citation + " https://doi.org/" + own, false,
       own},
      {"Recommended Citation, title block", "Recommended Citation{n}" + citation + " doi:" + own, false, own},
      {"Please cite this article as, title block", "Please cite this article as: " + citation + " doi:" + own + ".",
       false, own},
      {"no label, footer", citation + " https://doi.org/" + own, true, ""},
      {"no label, title block", citation + " https://doi.org/" + own, false, ""},
      // A DOI ending its sentence, another identifier under it.
      {"a PII under the sentence's DOI", "Please cite this article as: " + citation + " doi:" + own +
       ".{n}S0034-4257(20)30012-3", false, own},
      {"an ISSN under the sentence's DOI", "Please cite this article as: " + citation + " doi:" + own +
       ".{n}0034-4257", false, own},
      {"a PII under the sentence's DOI, footer", "Please cite this article as: " + citation + " doi:" + own +
       ".{n}S0034-4257(20)30012-3", true, own},
      // The ordinary break: a DOI's rest under it.
      {"a DOI broken after a full stop", "Please cite this article as: " + citation +
       " doi:10.1016/j.fenres.{n}2020.01.005", false, own},
  };
  for (std::string_view join : {"\n", " "}) {
    for (const auto& c : cases) {
      // The page without the citation prints no DOI at all, so whatever is read comes from the
      // row's line.
      std::vector<std::string> blocks = {"# Fen voles and drought", "Ann Holt, Bo Chen", "## Abstract", kProse};
      if (c.footer) {
        blocks.push_back(F(c.line));
      } else {
        // Index 2 is the place after the title and the authors and before "## Abstract". If a
        // block is added in front of these, the offset has to move with it, or the line slips out
        // of the title block.
        blocks.insert(blocks.begin() + 2, c.line);
      }
      const std::string text = Page(blocks, join);
      // The rows expecting an empty DOI print the same DOI as the others. A failure there means
      // that the citation was taken without a label that calls it the page's own.
      EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), literature::NormalizeDOIForDedupe(c.doi))
          << c.name << "\n" << text;
    }
  }
}

// A citation of a work by the page's own authors or others, in any form of their names and under
// any label, its volume and pages in any usual notation, set in the body, in the title block, in
// a margin note, in a page header or a footer, on one line or over the block's lines: its DOI is
// never the page's own. The page's own DOI, labelled in its header, is read beside it; without
// it, none. (In a page stamp, names without initials, "Holm et al.", are a running head's form:
// that form is tested in the body only.)
TEST(FirstPageDOI, ADOIInACitationIsNeverTheOwnDOI) {
  // Both are written in the form that NormalizeDOIForDedupe returns, because the checks below
  // compare the normalized answer with `own` directly. They share the prefix 10.1002/ece3., so a
  // mix-up is not revealed by the publisher but only by the last digits.
  const std::string own = "10.1002/ece3.6123", cited = "10.1002/ece3.5712";
  // The forms differ in order (surname first or last), in initials with and without full stops, in
  // "&", "and" and "et al.", and in what closes the list. One entry has letters outside ASCII at
  // the start of its surname, and one starts with "J.", which also begins many journal names.
  // Several name the page's own authors, so a shared surname must not turn a citation into the
  // page's own.
  const std::string authors[] = {"Holm I, Sato R, Varga P.", "Holm, I., Sato, R., & Varga, P.", "I. Holm, R. Sato",
                                 "Holm I et al.", "Holm et al.", "Carla Ruiz, Dan Roe, C. Poe",
                                 "Åberg K, Müller L.", "Holm, I., Sato, R., Varga, P.,",
                                 "Ingrid Holm, Rui Sato, Petra Varga", "Ingrid Holm, Rui Sato and Petra Varga",
                                 "J. Holm, R. Sato"};
  // The empty label leaves the citation bare. "1 " is how a footnote or a numbered reference
  // begins, and "Part I: " and "Full paper: " could be mistaken for a heading of the page itself.
  // None of them says that the citation is the page's own.
  const std::string labels[] = {"", "Extended version: ", "Full paper: ", "Previously presented as: ",
                                "Part I: ", "1 ", "Linked Comment: ", "This article is a companion to "};
  // Some entries give a title and some go straight to the venue, and the year stands before the
  // title, after the venue or in brackets. Two contain "{n}", so the citation is spread over lines
  // even before the DOI is put below it.
  const std::string works[] = {"(2019) Reindeer grazing and tundra carbon. Ecol Evol 9: 12345–12360.",
                               "Reindeer grazing and tundra carbon.{n}Ecol Evol. 2019; 9: 12345–12360.",
                               "(2021) Polar Biol 44: 12–30.",
                               "2019. Winter fluxes in tundra. Soil Biol. Biochem. 139, 107612.",
                               "2018. Ice wedges of the north.{n}Polar Res. 37, 1412–1420.",
                               "(2021) Frost heave in fens. Permafr. Periglac. 44:3, 812-829.",
                               "(2021) Sci Total Environ 750: 141234.",
                               "Br J Dermatol 2020; 183:12–13."};
  // Builds the page of a correction with the citation in the one place that `where` names. The
  // names of the places are compared as plain strings, so a value that matches none of them, such
  // as the "none" used further down, gives a page without the citation. It takes `own` by
  // reference from the test, so it must not outlive it.
  const auto page = [&](const std::string& citation, const std::string& where, bool with_own, std::string_view join) {
    std::vector<std::string> blocks;
    // The own DOI stands first on the page, behind a label and a received date. When the citation
    // is also a header, it follows as a second header block and not as part of this one.
    if (with_own) blocks.push_back(H("Fen Ecology{n}Received: 5 May 2020{n}DOI: " + own));
    if (where == "header") blocks.push_back(H(citation));
    // The title repeats words of the cited work's title, as a correction does, and the authors are
    // the cited ones with other first names in part. Neither the title nor the names therefore
    // give a sure sign of whose DOI it is.
    blocks.insert(blocks.end(), {"CORRECTION", "# Correction to Reindeer grazing and tundra carbon",
                                 "Ingrid Holm | Rin Sato | Pál Varga"});
    if (where == "title block") blocks.push_back(citation);
    blocks.insert(blocks.end(), {"## Abstract", kProse});
    // Set inside a sentence, so the citation neither begins its line nor ends it, and words follow
    // directly behind the DOI.
    if (where == "body") blocks.push_back("In the article " + citation + " Fig. 2 was wrong.");
    // "Published Online" is a cue that stands above a paper's own DOI in other layouts of this
    // file. Here it stands above a citation, and the citation has to outweigh it.
    if (where == "margin") blocks.push_back("Published Online{n}" + citation);
    if (where == "footer") blocks.push_back(F(citation));
    return Page(blocks, join);
  };
  // Counts the pages actually built, for the check after the loops. If a list were emptied or a
  // condition skipped too much, the checks inside would pass by not running.
  size_t pages = 0;
  for (std::string_view join : {"\n", " "}) {
    for (const std::string& a : authors) {
      for (const std::string& l : labels) {
        for (const std::string& w : works) {
          for (const std::string where : {"title block", "body", "margin", "header", "footer"}) {
            // Drops 8 labels × 8 works × 2 places × 2 own-DOI states × 2 joins = 512 pages of this
            // one author form; it still runs in the title block, the body and the margin.
            if (a == "Holm et al." && (where == "header" || where == "footer")) continue;
            // With the own DOI the reader must pick the right one of two; without it, it must
            // resist taking the only one there is. The second is the harder demand, and a reader
            // that ranks candidates but never refuses would fail it.
            for (bool with_own : {true, false}) {
              const std::string citation = l + a + " " + w + "{n}https://doi.org/" + cited;
              const std::string text = page(citation, where, with_own, join);
              EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), with_own ? own : "")
                  << where << "\n" << text;
              // Asked with the own DOI present and without it. Even if the cited DOI came from a
              // model's answer, the page must not count as support for it.
              EXPECT_FALSE(doiInFrontMatter(text, cited)) << where << "\n" << text;
              ++pages;
            }
          }
        }
      }
    }
  }
  // The lists give 11 × 8 × 8 × 5 × 2 × 2 = 14080 pages, less the 512 left out above, so 13568.
  // The bound lies well below that, so an entry or two can go without touching it, but losing a
  // whole place or a join cannot pass unseen...
  EXPECT_GT(pages, 10000u);
  // Whole citations in other styles, names, title, venue and volume each set their own way
  // (author-date, notes, MLA, a Harvard variant, ABNT, an italic title): another work's too.
  const std::string styled[] = {
      "Holm, Ingrid, Rui Sato, and Petra Varga. 2019. \"Reindeer Grazing and Tundra Carbon.\" Polar Biology 42 "
      "(3): 456–70.",
      "Holm, Ingrid, et al. \"Reindeer Grazing and Tundra Carbon.\" Polar Biology, vol. 42, no. 3, 2019, pp. "
      "456–70,",
      "Holm, Ingrid. “Reindeer Grazing and Tundra Carbon.” Polar Biology 42, no. 3 (2019): 456–70.",
      "Holm, I., Sato, R. and Varga, P. (2019) ‘Reindeer grazing and tundra carbon’, Polar Biology, 42(3), pp. "
      "456–470.",
      "HOLM, I.; SATO, R. Reindeer grazing and tundra carbon. Polar Biology, v. 42, n. 3, p. 456-470, 2019.",
      "Holm, Ingrid, and Rui Sato. *Reindeer Grazing and Tundra Carbon*. Polar Biology 42 (3): 456–70, 2019.",
  };
  // These citations are complete strings, as their styles mix the order of the parts too much to
  // be put together from the lists above. Two end in a comma, or in a page range such as "456–70",
  // so the DOI may come after a citation that has no closing full stop.
  for (std::string_view join : {"\n", " "}) {
    for (const std::string& citation : styled) {
      for (const std::string where : {"title block", "body", "margin", "header", "footer"}) {
        for (bool with_own : {true, false}) {
          // Uses the same page builder, so the five places and the own DOI's header are the same
          // as for the composed citations. These pages are not added to `pages`.
          const std::string text = page(citation + "{n}https://doi.org/" + cited, where, with_own, join);
          EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), with_own ? own : "") << where << "\n" << text;
          EXPECT_FALSE(doiInFrontMatter(text, cited)) << where << "\n" << text;
        }
      }
    }
  }
  // The ordinary pages beside them: a correction's own DOI in its header and nothing else; a
  // running head that names the authors and repeats on every page; the page's citation behind
  // its label.
  for (std::string_view join : {"\n", " "}) {
    // The place "none" matches nothing in the builder, so the empty citation is not used and only
    // the header's DOI is printed. It shows that the header alone is enough, and that the refusals
    // above come from the citation and not from the word "Correction" on the page.
    EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(page("", "none", true, join))), own);
    // "Holt et al." followed by journal, year and pages is written just like a citation. What
    // marks it as a running head is that the header block comes again further down, there with
    // "Page 2 of 9" and without the DOI.
    const std::string running = "Holt et al. Fen Ecology (2020) 20:15";
    // The second header block stands after the abstract and has the same words as the first up to
    // the page number. The DOI of the first is expected although the names in front of it would
    // make it another work's if they stood in the body.
    EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(
                  Page({H(running + "{n}https://doi.org/10.1186/s12898-020-00999-1"), "# Fen voles", "Ann Holt, Bo Chen",
                        "## Abstract", kProse, H(running + " Page 2 of 9"), "More text."},
                       join))),
              "10.1186/s12898-020-00999-1");
    // The citation follows the abstract here, in the part of the page where an unlabelled one is
    // refused above. The label "Citation:" is the only thing that makes the difference.
    EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(
                  Page({"# Fen voles", "Ann Holt, Bo Chen", "## Abstract", kProse,
                        "Citation: Holt A, Chen B (2020) Fen voles. Fen Ecol 12: 1–9.{n}https://doi.org/10.5555/fe.77"},
                       join))),
              "10.5555/fe.77");
  }
}

// A line that points to another work by a label or a mention, without a citation's volume and
// pages ("companion to", "archived at", "Linked Comment", a video abstract's QR caption, a
// narrative "Holm et al. (2019)"), set in the title block, the body, a margin note, a page header
// or a footer: its DOI is never the page's own; the page's own DOI in its header is read beside
// it. And a venue abbreviated with "J." is no author's initial: the page's own citation in its
// header or title block, "J. Limnol., 2021; 80(1): 1987 DOI: …" or "Caspian J. Environ. Sci.
// 2021, 19(3): 401-412 DOI: …", gives its DOI; so does its foot
// block under a sentence about where its data are kept.
TEST(FirstPageDOI, ALabelOrMentionOfAnotherWorkGivesNoDOIAndAJournalIsNoAuthor) {
  // `own` is already in the normalized form, as it is compared directly with the normalized
  // answer. The second DOI serves the pointing lines and also the citations in the body further
  // down.
  const std::string own = "10.4081/jlimnol.2021.1987", cited = "10.1002/ece3.5712";
  // The lines lack a volume and pages or name a work only in passing, so the shape of a citation
  // cannot give them away and the wording has to. Two of them put the DOI on the line below the
  // label through "{n}". The data centre's line brings a DOI of its own instead of `cited`.
  const std::string pointers[] = {
      "This article is a companion to the paper by Holm and Sato in this issue, https://doi.org/" + cited,
      "The ice cores are archived at the Arctic Data Center https://doi.org/10.18739/A2FEN1X",
      "All records are archived at the Fen Archive https://doi.org/" + cited,
      "Linked Comment: Diaz. Br J Dermatol 2020; 183:12–13. https://doi.org/" + cited,
      "Extended version{n}https://doi.org/" + cited,
      "Scan the QR code to watch the video abstract{n}https://doi.org/" + cited,
      "This work was first published by Holm et al. (2019) https://doi.org/" + cited + " and is extended here.",
      "The method of Holm and Sato (2019) https://doi.org/" + cited + " is used here.",
  };
  // Begins with "J. Limnol.,", which looks like an initial and a surname. If it were read as an
  // author, the rest would become a complete citation of another work and the page would lose its
  // own DOI.
  const std::string header = "J. Limnol., 2021; 80(1): 1987 DOI: " + own;
  for (std::string_view join : {"\n", " "}) {
    for (const std::string& line : pointers) {
      for (const std::string where : {"title block", "body", "margin", "header", "footer"}) {
        for (bool with_own : {true, false}) {
          std::vector<std::string> blocks;
          // The own header is put before the pointing line's header, so the two remain separate
          // stamp blocks. The pointer must not spoil the DOI of the header that stands directly
          // above it.
          if (with_own) blocks.push_back(H(header));
          if (where == "header") blocks.push_back(H(line));
          // The page's authors are Holm and Sato, the names that several of the pointing lines
          // mention. An equal surname is thus no reason to take the line's DOI as the page's own.
          blocks.insert(blocks.end(), {"# Fen ice in a warming climate", "Ingrid Holm, Rui Sato"});
          if (where == "title block") blocks.push_back(line);
          // In this test the margin note stands before the abstract, unlike in the builder of the
          // test above, where it follows it. The date line over the pointer is a cue of the page's
          // own publication, and the pointer's wording has to prevail.
          if (where == "margin") blocks.push_back("Published online: 3 May 2021{n}" + line);
          blocks.insert(blocks.end(), {"## Abstract", kProse});
          if (where == "body") blocks.push_back(line);
          if (where == "footer") blocks.push_back(F(line));
          const std::string text = Page(blocks, join);
          // With the own header the DOI must still be found whichever pointer stands on the page,
          // and without it the answer must be empty. For the data centre's line this is the check
          // that concerns the DOI it prints.
          EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), with_own ? own : "") << where << "\n" << text;
          EXPECT_FALSE(doiInFrontMatter(text, cited)) << where << "\n" << text;
        }
      }
    }
    // The page's own citation with a "J."-abbreviated venue, in its header, its footer or its
    // title block, a citation of another work in its body.
    const std::vector<std::string> body = {"## Abstract", kProse,
                                           "As Holm I, Sato R (2019) Fen ice. J. Glaciol. 65: 1–9. "
                                           "https://doi.org/" + cited + " showed, ice thins.",
                                           "As Holm I. J. Glaciol. 2019; 65: 1–9. https://doi.org/" + cited +
                                           " found, ice thins."};
    // The same kind of citation is put in a header, in the title block and in a footer, with the
    // DOI on the same line or below it. "Caspian J. Environ. Sci." is the harder form: a
    // capitalised word followed by a single initial is exactly how "Holm I." is built, so it has
    // to be known by what follows.
    const std::vector<std::vector<std::string>> pages = {
        {H(header), "# Fen ice in a warming climate", "Ingrid Holm, Rui Sato"},
        {"# Fen ice in a warming climate", "Ingrid Holm, Rui Sato", header},
        {"# Fen ice in a warming climate", "Ingrid Holm, Rui Sato",
         "J. Geophys. Res. Biogeosci., 126, e2020JG005678.{n}https://doi.org/" + own},
        {"# Fen ice in a warming climate", "Ingrid Holm, Rui Sato", F(header)},
        // A venue whose first word reads like a surname before an initial.
        {H("Caspian J. Environ. Sci. 2021, 19(3): 401-412 DOI: " + own), "# Fen ice in a warming climate",
         "Ingrid Holm, Rui Sato"},
        {"# Fen ice in a warming climate", "Ingrid Holm, Rui Sato",
         F("Caspian J. Environ. Sci. 2021, 19(3): 401-412{n}https://doi.org/" + own)},
    };
    // The loop variable is a copy on purpose, as the body is appended to it and the list of pages
    // is const.
    for (std::vector<std::string> blocks : pages) {
      // The body cites an article from "J. Glaciol." twice, once with a title and once with only a
      // name in front of the venue. A reader that learned to accept "J." as a venue must still see
      // the author before it and refuse those DOIs.
      blocks.insert(blocks.end(), body.begin(), body.end());
      const std::string text = Page(blocks, join);
      // No empty answer is allowed here: the own DOI is printed on each of these pages, and the
      // two citations in the body must neither replace it nor cast doubt on it.
      EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(text)), own) << text;
    }
    // A sentence about where data are kept points no further than its own line: the foot
    // block's DOI under it is the page's.
    const std::string deposited =
        Page({"# Fen ice in a warming climate", "Ingrid Holm, Rui Sato", "## Abstract",
              "Cores were archived at the Fen Archive; sequences were deposited in GenBank.",
              "Received 3 May 2021; accepted 9 June 2021{n}DOI: " + own},
             join);
    // The words "archived at" and "deposited in" would mark a DOI in their own line as the data's.
    // The next block starts with the received date and has its own "DOI:" label, so the mark must
    // not be carried over to it.
    EXPECT_EQ(literature::NormalizeDOIForDedupe(extractDOI(deposited)), own) << deposited;
  }
}

// One long line of DOIs each cut by a blank, as a broken OCR result may give: the bytes the
// readers examine grow with the line, not with its square.
TEST(FirstPageDOI, ALongLineOfWrappedDOIsIsReadInLinearWork) {
  // Returns how far the reader's own work counter moves for a line of at least `bytes` bytes.
  // Counting work instead of time gives the same figure on a slow or busy machine, so the limit
  // below does not fail by chance.
  const auto work = [](size_t bytes) {
    // Filled with a unit of 68 bytes that holds two DOIs cut by a blank and one with surplus
    // closing brackets. For 50000 bytes it is repeated 736 times, which gives 50048. There is no
    // line break in it, so any search for a line's start or end runs over the whole length, and
    // repeating that for each DOI would make the work grow with the square.
    std::string line;
    while (line.size() < bytes) line += "10.1371/journal. pone.0234567 see 10.1234/abc))) 10.1002/ece3. 6002 ";
    // The counter is read before and after, and only the difference is used, so what earlier tests
    // added to it does not matter. The text goes to the reader directly, without Page, which keeps
    // the work of turning JSON into text out of the picture.
    const size_t before = FirstPageReaderWork();
    (void)extractDOI("# Title of it\n\nAnn Holt\n\n" + line);
    return FirstPageReaderWork() - before;
  };
  // One size is the other times eight, large enough to tell the two kinds of growth apart: linear
  // work would grow about 8 times, work with the square about 64 times.
  const size_t small = work(50000), large = work(400000);
  // Allows 16 times the small figure, which is the expected factor of 8 with as much again for
  // fixed costs and rounding, and still far from 64. The comparison is strict, so it also fails if
  // the counter does not move at all, as 0 is not less than 0.
  EXPECT_LT(large, small * 8 * 2) << small << " bytes read for 50 KB, " << large << " for 400 KB";
}

}  // namespace
}  // namespace kelvanto::ingest
