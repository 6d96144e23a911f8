-- Each paper's DOI key (its DOI as the duplicate check reads it, '' when it has none), kept
-- beside it so that a look-up by DOI is one index probe instead of a pass over every paper.
-- The key is the library's own reading of a DOI, so rows stored before this column are left
-- NULL here and keyed by the library when it opens the database.
ALTER TABLE literature_papers ADD COLUMN doi_key TEXT;
UPDATE literature_papers SET doi_key = '' WHERE trim(doi) = '';
CREATE INDEX IF NOT EXISTS idx_literature_papers_doi_key ON literature_papers(doi_key);

-- Signatures keyed under the earlier reading of a DOI (placeholders such as "N/A" counted as
-- keys) are written again by the next upsert.
DELETE FROM literature_paper_signatures WHERE doi_key <> '';
