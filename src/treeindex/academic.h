/*
 * Groups the descriptive data of a publication into nested value structs. AcademicMetadata is the
 * root for a whole document and holds the smaller records directly, while NodeMetadata is the
 * separate, flatter record for a single node. Identifier and DataVariable serve at both levels, so
 * a change to either reaches documents and nodes alike. Nothing here checks its content: texts
 * start empty, flags false and numbers zero.
 */
#pragma once
// Scholarly metadata a document may carry; the tree builder copies parts of it (DOI, data
// sets, funding, ethics) onto the nodes whose kind they belong to. Plain values.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvanto::treeindex {

struct MultilingualText { std::string zh{}, en{}, raw{}; };
struct Identifier { std::string type{}, value{}; };
struct SubjectCode { std::string scheme{}, code{}, label{}; };
struct Organization { std::string name{}, nameEn{}, ror{}, country{}, address{}; };
struct Contributor {
  std::string name{}, nameEn{}, role{}, orcid{}, email{};
  bool corresponding = false;
  std::vector<Organization> affiliations{};
};
struct JournalMetadata {
  std::string title{}, titleEn{}, issn{}, eissn{}, cn{}, volume{}, issue{}, pages{}, publisher{}, column{}, citationText{};
};
struct RepositoryRecord {
  std::string name{}, url{};
  Identifier identifier{};
  std::string accessMode{};
};
struct DataVariable { std::string name{}, label{}, unit{}, description{}; };
struct DataPaperMetadata {
  std::string datasetTitle{};
  // A data set may carry several identifiers, whereas each repository record has room for just
  // one.
  std::vector<Identifier> datasetIdentifiers{};
  std::vector<RepositoryRecord> repositories{};
  std::vector<std::string> dataTypes{}, dataFormats{};
  std::string spatialCoverage{}, temporalCoverage{}, accessUrl{}, license{}, availability{}, qualityControl{};
  std::vector<DataVariable> variables{};
  std::vector<Identifier> relatedPublications{};
  std::map<std::string, std::string> extra{};
};
struct FundingAward { std::string agency{}, name{}, number{}; };
struct EthicsMetadata { std::string approval{}, approvalId{}, committee{}, informedConsent{}; };
struct RightsMetadata {
  std::string copyrightHolder{}, license{};
  // False is also the starting value, so it can't tell "not open access" from "not stated".
  bool openAccess = false;
};
// Dates are plain texts with no format enforced here; code that compares or sorts them must settle
// the format first.
struct PublicationDateSet { std::string received{}, accepted{}, published{}, updated{}; };
struct SourceFileMetadata { std::string fileName{}, filePath{}, fileHash{}, mimeType{}, originalType{}; };
struct ParseMetadata {
  bool ocrDone = false;
  std::string parser{}, parserVersion{}, parsedAt{};
};

struct AcademicMetadata {
  std::string publicationType{}, language{};
  MultilingualText title{}, abstract{};
  std::vector<std::string> keywords{};
  std::vector<SubjectCode> subjects{};
  std::vector<Identifier> identifiers{};
  std::vector<Contributor> contributors{};
  // An empty optional means the document has no such part, which differs from a part that is
  // present with blank fields.
  std::optional<JournalMetadata> journal{};
  std::optional<DataPaperMetadata> dataPaper{};
  std::vector<FundingAward> funding{};
  std::optional<EthicsMetadata> ethics{};
  std::optional<RightsMetadata> rights{};
  PublicationDateSet publicationDates{};
  SourceFileMetadata source{};
  ParseMetadata parse{};
  std::map<std::string, std::string> extra{};
};

// Section metadata of one node.
struct NodeMetadata {
  std::string sectionCode{}, sectionTitle{}, label{}, caption{}, number{}, datasetId{}, datasetTitle{},
      referenceIndex{}, referenceText{};
  // Zero is the value before anything is set, for pages and chunks alike.
  int pageStart = 0, pageEnd = 0, chunkStart = 0, chunkEnd = 0;
  std::vector<DataVariable> variables{};
  std::vector<Identifier> identifiers{};
  std::map<std::string, std::string> extra{};
};

}  // namespace kelvanto::treeindex
