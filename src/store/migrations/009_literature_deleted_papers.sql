-- The papers stored as deleted, found without reading their rows: a paper row holds the paper's
-- text before its status, so checking the status of every full-text match read whole papers.
CREATE INDEX IF NOT EXISTS idx_literature_papers_deleted ON literature_papers(status) WHERE status='deleted';
