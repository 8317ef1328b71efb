-- A block's id is unique only within its run: a tool call's or a
-- question's id comes from the CLI and the model behind it, which may
-- number their calls afresh in every run. Keyed by its run and its id
-- together, a run's block never takes the row of another run's block with
-- the same id. Rows already stored keep their run and id.
--
-- Down keeps, of the blocks that share an id, the one written last.

-- +orbana Up
CREATE TABLE invocation_content_blocks_by_run (
    id            TEXT    NOT NULL,
    invocation_id TEXT    NOT NULL REFERENCES agent_invocations (id) ON DELETE CASCADE,
    type          TEXT    NOT NULL,
    content       TEXT    NOT NULL DEFAULT '',
    tool_name     TEXT    NOT NULL DEFAULT '',
    tool_id       TEXT    NOT NULL DEFAULT '',
    input         TEXT,
    output        TEXT    NOT NULL DEFAULT '',
    is_error      INTEGER NOT NULL DEFAULT 0,
    status        TEXT    NOT NULL DEFAULT '',
    timestamp     INTEGER NOT NULL,
    started_at    INTEGER NOT NULL DEFAULT 0,
    completed_at  INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT    NOT NULL,
    PRIMARY KEY (invocation_id, id)
);
INSERT INTO invocation_content_blocks_by_run (id, invocation_id, type, content, tool_name, tool_id, input, output,
                                              is_error, status, timestamp, started_at, completed_at, created_at)
    SELECT id, invocation_id, type, content, tool_name, tool_id, input, output, is_error, status, timestamp,
           started_at, completed_at, created_at
    FROM invocation_content_blocks;
DROP TABLE invocation_content_blocks;
ALTER TABLE invocation_content_blocks_by_run RENAME TO invocation_content_blocks;
CREATE INDEX idx_invocation_content_blocks_invocation_id_timestamp
    ON invocation_content_blocks (invocation_id, timestamp);

-- +orbana Down
CREATE TABLE invocation_content_blocks_by_id (
    id            TEXT    NOT NULL PRIMARY KEY,
    invocation_id TEXT    NOT NULL REFERENCES agent_invocations (id) ON DELETE CASCADE,
    type          TEXT    NOT NULL,
    content       TEXT    NOT NULL DEFAULT '',
    tool_name     TEXT    NOT NULL DEFAULT '',
    tool_id       TEXT    NOT NULL DEFAULT '',
    input         TEXT,
    output        TEXT    NOT NULL DEFAULT '',
    is_error      INTEGER NOT NULL DEFAULT 0,
    status        TEXT    NOT NULL DEFAULT '',
    timestamp     INTEGER NOT NULL,
    started_at    INTEGER NOT NULL DEFAULT 0,
    completed_at  INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT    NOT NULL
);
INSERT OR REPLACE INTO invocation_content_blocks_by_id (id, invocation_id, type, content, tool_name, tool_id, input,
                                                        output, is_error, status, timestamp, started_at,
                                                        completed_at, created_at)
    SELECT id, invocation_id, type, content, tool_name, tool_id, input, output, is_error, status, timestamp,
           started_at, completed_at, created_at
    FROM invocation_content_blocks ORDER BY timestamp, created_at;
DROP TABLE invocation_content_blocks;
ALTER TABLE invocation_content_blocks_by_id RENAME TO invocation_content_blocks;
CREATE INDEX idx_invocation_content_blocks_invocation_id_timestamp
    ON invocation_content_blocks (invocation_id, timestamp);
