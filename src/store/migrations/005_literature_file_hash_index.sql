-- Look-ups of papers by the SHA-256 of their file.
CREATE INDEX IF NOT EXISTS idx_literature_papers_file_hash ON literature_papers(file_hash);
