-- What the duplicate check needs of each live local paper, kept beside it so that an upsert
-- reads small rows instead of every paper's whole text: its DOI and file-hash keys, the number
-- of its similarity terms, a sketch of them (512 one-byte counts of the terms' hashes by
-- bucket, which bounds any overlap from above) and the sorted term hashes themselves. A row
-- goes when its paper's text, keys, source or status change; the library writes it again
-- (and back-fills papers stored before this table) at its next upsert.
CREATE TABLE IF NOT EXISTS literature_paper_signatures (
    paper_id   TEXT PRIMARY KEY REFERENCES literature_papers(id) ON DELETE CASCADE,
    doi_key    TEXT NOT NULL DEFAULT '',
    hash_key   TEXT NOT NULL DEFAULT '',
    term_count INTEGER NOT NULL DEFAULT 0,
    sketch     BLOB NOT NULL DEFAULT x''
);

CREATE TABLE IF NOT EXISTS literature_paper_terms (
    paper_id TEXT PRIMARY KEY REFERENCES literature_papers(id) ON DELETE CASCADE,
    terms    BLOB NOT NULL DEFAULT x''
);

CREATE INDEX IF NOT EXISTS idx_literature_papers_live ON literature_papers(source, status, id);

CREATE TRIGGER IF NOT EXISTS literature_papers_signature_stale
AFTER UPDATE OF title, abstract, content_text, content_markdown, doi, file_hash, source, status
ON literature_papers BEGIN
    DELETE FROM literature_paper_signatures WHERE paper_id = old.id;
    DELETE FROM literature_paper_terms WHERE paper_id = old.id;
END;
