-- Literature library: papers, their text chunks, the task list and notes, with full-text
-- tables over papers and chunks. The full-text tables use the kv_cjk tokenizer, which
-- store::Open registers on every connection, so Chinese words are found inside longer runs.

CREATE TABLE IF NOT EXISTS literature_papers (
    id               TEXT PRIMARY KEY,
    source           TEXT NOT NULL DEFAULT 'local',
    remote_id        TEXT NOT NULL DEFAULT '',
    title            TEXT NOT NULL,
    authors          TEXT NOT NULL DEFAULT '',
    journal          TEXT NOT NULL DEFAULT '',
    doi              TEXT NOT NULL DEFAULT '',
    category         TEXT NOT NULL DEFAULT '',
    published_at     TEXT NOT NULL DEFAULT '',
    abstract         TEXT NOT NULL DEFAULT '',
    content_text     TEXT NOT NULL DEFAULT '',
    content_markdown TEXT NOT NULL DEFAULT '',
    file_path        TEXT NOT NULL DEFAULT '',
    file_name        TEXT NOT NULL DEFAULT '',
    file_hash        TEXT NOT NULL DEFAULT '',
    status           TEXT NOT NULL DEFAULT 'ready',
    sync_status      TEXT NOT NULL DEFAULT 'local',
    metadata_json    TEXT NOT NULL DEFAULT '{}',
    created_at       TEXT NOT NULL DEFAULT '',
    updated_at       TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_literature_papers_source ON literature_papers(source, updated_at);
CREATE INDEX IF NOT EXISTS idx_literature_papers_remote_id ON literature_papers(remote_id);
CREATE INDEX IF NOT EXISTS idx_literature_papers_doi ON literature_papers(doi);

CREATE TABLE IF NOT EXISTS literature_chunks (
    id             TEXT PRIMARY KEY,
    paper_id       TEXT NOT NULL REFERENCES literature_papers(id) ON DELETE CASCADE,
    chunk_index    INTEGER NOT NULL DEFAULT 0,
    text           TEXT NOT NULL DEFAULT '',
    token_count    INTEGER NOT NULL DEFAULT 0,
    embedding_json TEXT NOT NULL DEFAULT '[]',
    created_at     TEXT NOT NULL DEFAULT '',
    UNIQUE(paper_id, chunk_index)
);

CREATE INDEX IF NOT EXISTS idx_literature_chunks_paper ON literature_chunks(paper_id, chunk_index);

CREATE TABLE IF NOT EXISTS literature_tasks (
    id             TEXT PRIMARY KEY,
    type           TEXT NOT NULL,
    paper_id       TEXT NOT NULL DEFAULT '',
    remote_id      TEXT NOT NULL DEFAULT '',
    title          TEXT NOT NULL DEFAULT '',
    source         TEXT NOT NULL DEFAULT '',
    target         TEXT NOT NULL DEFAULT '',
    status         TEXT NOT NULL DEFAULT 'pending',
    error          TEXT NOT NULL DEFAULT '',
    notify_on_done INTEGER NOT NULL DEFAULT 1,
    created_at     TEXT NOT NULL DEFAULT '',
    updated_at     TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_literature_tasks_updated ON literature_tasks(updated_at DESC);

CREATE TABLE IF NOT EXISTS literature_notes (
    id         TEXT PRIMARY KEY,
    paper_id   TEXT NOT NULL REFERENCES literature_papers(id) ON DELETE CASCADE,
    markdown   TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_literature_notes_paper ON literature_notes(paper_id, created_at DESC);

CREATE VIRTUAL TABLE IF NOT EXISTS literature_papers_fts USING fts5(
    title, authors, journal, doi, abstract, content_text,
    content='literature_papers', content_rowid='rowid', tokenize='kv_cjk'
);

CREATE TRIGGER IF NOT EXISTS literature_papers_ai AFTER INSERT ON literature_papers BEGIN
    INSERT INTO literature_papers_fts(rowid, title, authors, journal, doi, abstract, content_text)
    VALUES (new.rowid, new.title, new.authors, new.journal, new.doi, new.abstract, new.content_text);
END;

CREATE TRIGGER IF NOT EXISTS literature_papers_ad AFTER DELETE ON literature_papers BEGIN
    INSERT INTO literature_papers_fts(literature_papers_fts, rowid, title, authors, journal, doi, abstract, content_text)
    VALUES ('delete', old.rowid, old.title, old.authors, old.journal, old.doi, old.abstract, old.content_text);
END;

CREATE TRIGGER IF NOT EXISTS literature_papers_au AFTER UPDATE ON literature_papers BEGIN
    INSERT INTO literature_papers_fts(literature_papers_fts, rowid, title, authors, journal, doi, abstract, content_text)
    VALUES ('delete', old.rowid, old.title, old.authors, old.journal, old.doi, old.abstract, old.content_text);
    INSERT INTO literature_papers_fts(rowid, title, authors, journal, doi, abstract, content_text)
    VALUES (new.rowid, new.title, new.authors, new.journal, new.doi, new.abstract, new.content_text);
END;

CREATE VIRTUAL TABLE IF NOT EXISTS literature_chunks_fts USING fts5(
    text, content='literature_chunks', content_rowid='rowid', tokenize='kv_cjk'
);

CREATE TRIGGER IF NOT EXISTS literature_chunks_ai AFTER INSERT ON literature_chunks BEGIN
    INSERT INTO literature_chunks_fts(rowid, text) VALUES (new.rowid, new.text);
END;

CREATE TRIGGER IF NOT EXISTS literature_chunks_ad AFTER DELETE ON literature_chunks BEGIN
    INSERT INTO literature_chunks_fts(literature_chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;

CREATE TRIGGER IF NOT EXISTS literature_chunks_au AFTER UPDATE ON literature_chunks BEGIN
    INSERT INTO literature_chunks_fts(literature_chunks_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
    INSERT INTO literature_chunks_fts(rowid, text) VALUES (new.rowid, new.text);
END;
