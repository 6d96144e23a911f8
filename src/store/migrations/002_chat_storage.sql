-- Chat store: the SQLite mirror of the bot, session, message and code-task files. The files
-- stay the primary store; these tables can always be rebuilt from them. Text times are
-- RFC 3339, integer times Unix milliseconds. No foreign keys join the tables.

CREATE TABLE IF NOT EXISTS chat_bots (
    id                    TEXT PRIMARY KEY,
    name                  TEXT NOT NULL,
    "desc"                TEXT NOT NULL DEFAULT '',
    type                  TEXT NOT NULL DEFAULT 'bot',
    icon                  TEXT NOT NULL DEFAULT '',
    avatar                TEXT NOT NULL DEFAULT '',
    model                 TEXT NOT NULL DEFAULT '',
    agent_type            TEXT NOT NULL DEFAULT 'assistant',
    repo_path             TEXT NOT NULL DEFAULT '',
    security_level        TEXT NOT NULL DEFAULT '',
    session_sort_by       TEXT NOT NULL DEFAULT '',
    mcp_servers_json      TEXT NOT NULL DEFAULT '[]',
    channel_bindings_json TEXT NOT NULL DEFAULT '[]',
    created_at            TEXT NOT NULL DEFAULT '',
    last_active_at        TEXT NOT NULL DEFAULT '',
    status                TEXT NOT NULL DEFAULT 'active',
    deleted_at            TEXT NOT NULL DEFAULT '',
    updated_at            TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_chat_bots_status_active ON chat_bots(status, last_active_at);

CREATE TABLE IF NOT EXISTS chat_bot_channel_bindings (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id               TEXT NOT NULL,
    channel              TEXT NOT NULL,
    enabled              INTEGER NOT NULL DEFAULT 0,
    credentials_json     TEXT NOT NULL DEFAULT '{}',
    credential_refs_json TEXT NOT NULL DEFAULT '{}',
    updated_at           TEXT NOT NULL DEFAULT '',
    UNIQUE(bot_id, channel)
);

CREATE INDEX IF NOT EXISTS idx_chat_bot_channel_bindings_bot ON chat_bot_channel_bindings(bot_id);

CREATE TABLE IF NOT EXISTS chat_sessions (
    id               TEXT PRIMARY KEY,
    bot_id           TEXT NOT NULL,
    title            TEXT NOT NULL DEFAULT '',
    "desc"           TEXT NOT NULL DEFAULT '',
    name_locked      INTEGER NOT NULL DEFAULT 0,
    token_total      INTEGER NOT NULL DEFAULT 0,
    response_total   INTEGER NOT NULL DEFAULT 0,
    model            TEXT NOT NULL DEFAULT '',
    output_path      TEXT NOT NULL DEFAULT '',
    code_mode        INTEGER NOT NULL DEFAULT 0,
    mcp_servers_json TEXT NOT NULL DEFAULT '[]',
    scroll_pos       REAL NOT NULL DEFAULT 0,
    created_at       TEXT NOT NULL DEFAULT '',
    updated_at       TEXT NOT NULL DEFAULT '',
    status           TEXT NOT NULL DEFAULT 'active',
    deleted_at       TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_chat_sessions_bot_status_updated
    ON chat_sessions(bot_id, status, updated_at);

CREATE TABLE IF NOT EXISTS chat_message_index (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id    TEXT NOT NULL,
    session_id    TEXT NOT NULL,
    seq           INTEGER NOT NULL,
    role          TEXT NOT NULL,
    ts            INTEGER NOT NULL DEFAULT 0,
    model         TEXT NOT NULL DEFAULT '',
    tokens_used   INTEGER NOT NULL DEFAULT 0,
    input_tokens  INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    code_turn_id  TEXT NOT NULL DEFAULT '',
    deleted       INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_message_index_session_seq
    ON chat_message_index(session_id, seq);
CREATE INDEX IF NOT EXISTS idx_chat_message_index_session_deleted
    ON chat_message_index(session_id, deleted, seq);

CREATE TABLE IF NOT EXISTS chat_session_stats (
    session_id         TEXT PRIMARY KEY,
    bot_id             TEXT NOT NULL,
    message_count      INTEGER NOT NULL DEFAULT 0,
    token_total        INTEGER NOT NULL DEFAULT 0,
    input_token_total  INTEGER NOT NULL DEFAULT 0,
    output_token_total INTEGER NOT NULL DEFAULT 0,
    model_calls_json   TEXT NOT NULL DEFAULT '{}',
    last_message_ts    INTEGER NOT NULL DEFAULT 0,
    updated_at         TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_chat_session_stats_bot ON chat_session_stats(bot_id, updated_at);

CREATE TABLE IF NOT EXISTS chat_checkpoints (
    checkpoint_id TEXT PRIMARY KEY,
    bot_id        TEXT NOT NULL,
    session_id    TEXT NOT NULL,
    message_id    TEXT NOT NULL DEFAULT '',
    kind          TEXT NOT NULL DEFAULT '',
    reason        TEXT NOT NULL DEFAULT '',
    status        TEXT NOT NULL DEFAULT 'ready',
    repo_path     TEXT NOT NULL DEFAULT '',
    files_count   INTEGER NOT NULL DEFAULT 0,
    created_at    INTEGER NOT NULL DEFAULT 0,
    updated_at    INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_chat_checkpoints_session_created
    ON chat_checkpoints(session_id, created_at);

CREATE TABLE IF NOT EXISTS chat_checkpoint_files (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    checkpoint_id TEXT NOT NULL,
    path          TEXT NOT NULL,
    snapshot_rel  TEXT NOT NULL DEFAULT '',
    missing       INTEGER NOT NULL DEFAULT 0,
    mode          INTEGER NOT NULL DEFAULT 0,
    size          INTEGER NOT NULL DEFAULT 0,
    snapshot_time INTEGER NOT NULL DEFAULT 0,
    UNIQUE(checkpoint_id, path)
);

CREATE INDEX IF NOT EXISTS idx_chat_checkpoint_files_checkpoint
    ON chat_checkpoint_files(checkpoint_id);

CREATE TABLE IF NOT EXISTS chat_migration_meta (
    id         TEXT PRIMARY KEY,
    phase      TEXT NOT NULL DEFAULT '',
    status     TEXT NOT NULL DEFAULT '',
    details    TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
);
