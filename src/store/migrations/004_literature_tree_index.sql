-- Literature heading trees: one row per node of a paper's tree, with a full-text table over
-- titles, paths, summaries and previews (same tokenizer as the other literature tables).

CREATE TABLE IF NOT EXISTS literature_doc_nodes (
    id            TEXT PRIMARY KEY,
    paper_id      TEXT NOT NULL REFERENCES literature_papers(id) ON DELETE CASCADE,
    parent_id     TEXT NOT NULL DEFAULT '',
    kind          TEXT NOT NULL DEFAULT 'section',
    title         TEXT NOT NULL DEFAULT '',
    path          TEXT NOT NULL DEFAULT '',
    level         INTEGER NOT NULL DEFAULT 0,
    summary       TEXT NOT NULL DEFAULT '',
    text_preview  TEXT NOT NULL DEFAULT '',
    start_line    INTEGER NOT NULL DEFAULT 0,
    end_line      INTEGER NOT NULL DEFAULT 0,
    start_offset  INTEGER NOT NULL DEFAULT 0,
    end_offset    INTEGER NOT NULL DEFAULT 0,
    score_hint    REAL NOT NULL DEFAULT 0,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at    TEXT NOT NULL DEFAULT '',
    updated_at    TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_literature_doc_nodes_paper ON literature_doc_nodes(paper_id, level, start_line);
CREATE INDEX IF NOT EXISTS idx_literature_doc_nodes_parent ON literature_doc_nodes(parent_id);
CREATE INDEX IF NOT EXISTS idx_literature_doc_nodes_kind ON literature_doc_nodes(kind, paper_id);

CREATE VIRTUAL TABLE IF NOT EXISTS literature_doc_nodes_fts USING fts5(
    title, path, summary, text_preview,
    content='literature_doc_nodes', content_rowid='rowid', tokenize='kv_cjk'
);

CREATE TRIGGER IF NOT EXISTS literature_doc_nodes_ai AFTER INSERT ON literature_doc_nodes BEGIN
    INSERT INTO literature_doc_nodes_fts(rowid, title, path, summary, text_preview)
    VALUES (new.rowid, new.title, new.path, new.summary, new.text_preview);
END;

CREATE TRIGGER IF NOT EXISTS literature_doc_nodes_ad AFTER DELETE ON literature_doc_nodes BEGIN
    INSERT INTO literature_doc_nodes_fts(literature_doc_nodes_fts, rowid, title, path, summary, text_preview)
    VALUES ('delete', old.rowid, old.title, old.path, old.summary, old.text_preview);
END;

CREATE TRIGGER IF NOT EXISTS literature_doc_nodes_au AFTER UPDATE ON literature_doc_nodes BEGIN
    INSERT INTO literature_doc_nodes_fts(literature_doc_nodes_fts, rowid, title, path, summary, text_preview)
    VALUES ('delete', old.rowid, old.title, old.path, old.summary, old.text_preview);
    INSERT INTO literature_doc_nodes_fts(rowid, title, path, summary, text_preview)
    VALUES (new.rowid, new.title, new.path, new.summary, new.text_preview);
END;
