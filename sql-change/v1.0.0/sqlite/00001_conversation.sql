-- Conversation tables: projects, threads, messages, artifacts, agent runs and
-- their streamed blocks, human tasks and IM chat bindings.
--
-- Times are TEXT holding the server's written forms; JSON is TEXT so LIKE can
-- search it. Threads, messages and invocations carry no foreign keys: IM threads
-- use the all-zero project id, messages and runs may name a thread that was
-- never stored, and deleting a thread or project must not fail on its children.

-- +orbana Up
CREATE TABLE projects (
    id                   TEXT    NOT NULL PRIMARY KEY,
    name                 TEXT    NOT NULL,
    description          TEXT,
    type                 TEXT    NOT NULL,
    mode                 TEXT    NOT NULL,
    status               TEXT    NOT NULL,
    local_path           TEXT    NOT NULL,
    git_repo             TEXT,
    config               TEXT,
    workflow_template_id TEXT,
    created_at           TEXT    NOT NULL,
    updated_at           TEXT    NOT NULL
);
CREATE INDEX idx_projects_created_at ON projects (created_at);
CREATE INDEX idx_projects_workflow_template_id ON projects (workflow_template_id);

CREATE TABLE threads (
    id                   TEXT    NOT NULL PRIMARY KEY,
    project_id           TEXT    NOT NULL,
    name                 TEXT    NOT NULL,
    status               TEXT    NOT NULL,
    current_phase        TEXT    NOT NULL,
    current_agent        TEXT    NOT NULL DEFAULT '',
    depth                INTEGER NOT NULL DEFAULT 0,
    workflow_template_id TEXT,
    abort_token          TEXT,
    created_at           TEXT    NOT NULL,
    updated_at           TEXT    NOT NULL
);
CREATE INDEX idx_threads_project_id_created_at ON threads (project_id, created_at);
CREATE INDEX idx_threads_workflow_template_id ON threads (workflow_template_id);

CREATE TABLE messages (
    id             TEXT NOT NULL PRIMARY KEY,
    thread_id      TEXT NOT NULL,
    role           TEXT NOT NULL,
    agent_id       TEXT NOT NULL DEFAULT '',
    content        TEXT NOT NULL,
    content_blocks TEXT,
    message_type   TEXT NOT NULL,
    metadata       TEXT,
    created_at     TEXT NOT NULL,
    mentions       TEXT,
    origin         TEXT,
    reply_to       TEXT
);
CREATE INDEX idx_messages_thread_id_created_at ON messages (thread_id, created_at);

CREATE TABLE artifacts (
    id         TEXT NOT NULL PRIMARY KEY,
    thread_id  TEXT NOT NULL,
    type       TEXT NOT NULL,
    name       TEXT NOT NULL,
    path       TEXT NOT NULL DEFAULT '',
    content    TEXT NOT NULL DEFAULT '',
    metadata   TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX idx_artifacts_thread_id_created_at ON artifacts (thread_id, created_at);

-- The usage columns are not written when a run is created but are read as
-- numbers, so they must default to 0.
CREATE TABLE agent_invocations (
    id                    TEXT    NOT NULL PRIMARY KEY,
    thread_id             TEXT    NOT NULL,
    agent_config_id       TEXT    NOT NULL,
    role                  TEXT    NOT NULL,
    agent_name            TEXT,
    status                TEXT    NOT NULL,
    input                 TEXT    NOT NULL,
    full_prompt           TEXT,
    output                TEXT    NOT NULL DEFAULT '',
    started_at            TEXT,
    completed_at          TEXT,
    created_at            TEXT    NOT NULL,
    process_id            TEXT,
    session_id            TEXT,
    input_tokens          INTEGER NOT NULL DEFAULT 0,
    output_tokens         INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens     INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd              REAL    NOT NULL DEFAULT 0,
    duration_ms           INTEGER NOT NULL DEFAULT 0,
    duration_api_ms       INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_agent_invocations_thread_id_created_at ON agent_invocations (thread_id, created_at);
CREATE INDEX idx_agent_invocations_thread_id_completed_at ON agent_invocations (thread_id, completed_at);
CREATE INDEX idx_agent_invocations_status_created_at ON agent_invocations (status, created_at);
CREATE INDEX idx_agent_invocations_agent_config_id ON agent_invocations (agent_config_id);

-- A run's row is stored before its first block is flushed, and runs are never
-- deleted, so the blocks can safely hang on their run.
CREATE TABLE invocation_content_blocks (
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
CREATE INDEX idx_invocation_content_blocks_invocation_id_timestamp
    ON invocation_content_blocks (invocation_id, timestamp);

-- Times here are local 'YYYY-MM-DD hh:mm:ss' text; a task is only ever made
-- for a run that is already stored.
CREATE TABLE human_tasks (
    id              TEXT NOT NULL PRIMARY KEY,
    thread_id       TEXT NOT NULL,
    invocation_id   TEXT NOT NULL REFERENCES agent_invocations (id) ON DELETE CASCADE,
    agent_config_id TEXT NOT NULL,
    agent_name      TEXT,
    wait_reason     TEXT,
    status          TEXT NOT NULL,
    created_at      TEXT NOT NULL,
    completed_at    TEXT,
    project_id      TEXT,
    project_name    TEXT,
    thread_name     TEXT
);
CREATE INDEX idx_human_tasks_invocation_id_status ON human_tasks (invocation_id, status);
CREATE INDEX idx_human_tasks_status_created_at ON human_tasks (status, created_at);

-- The three times are declared DATETIME: this table's reader takes them back
-- as time values, which the SQL layer only does for date-time columns.
-- (platform, chat_id) is not unique: an inactive session is replaced by a new
-- one for the same chat.
CREATE TABLE im_sessions (
    id              TEXT     NOT NULL PRIMARY KEY,
    platform        TEXT     NOT NULL,
    chat_id         TEXT     NOT NULL,
    chat_type       TEXT     NOT NULL,
    thread_id       TEXT     NOT NULL,
    project_id      TEXT     NOT NULL,
    user_id         TEXT     NOT NULL DEFAULT '',
    user_name       TEXT     NOT NULL DEFAULT '',
    last_message_at DATETIME,
    is_active       INTEGER  NOT NULL DEFAULT 1,
    created_at      DATETIME NOT NULL,
    updated_at      DATETIME NOT NULL
);
CREATE INDEX idx_im_sessions_platform_chat_id ON im_sessions (platform, chat_id);
CREATE INDEX idx_im_sessions_thread_id ON im_sessions (thread_id);

-- +orbana Down
DROP TABLE IF EXISTS im_sessions;
DROP TABLE IF EXISTS human_tasks;
DROP TABLE IF EXISTS invocation_content_blocks;
DROP TABLE IF EXISTS agent_invocations;
DROP TABLE IF EXISTS artifacts;
DROP TABLE IF EXISTS messages;
DROP TABLE IF EXISTS threads;
DROP TABLE IF EXISTS projects;
