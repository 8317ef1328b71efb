-- Conversation tables: projects, threads, messages, artifacts, agent runs and
-- their streamed blocks, human tasks and IM chat bindings.
--
-- Times the server hands over as time values are DATETIME(6) in local time;
-- human-task times are whole-second local DATETIME. JSON is LONGTEXT so LIKE
-- searches it as on SQLite. utf8mb4_bin makes = and ORDER BY on text compare
-- bytes, as SQLite does. Threads, messages and invocations carry no foreign
-- keys: IM threads use the all-zero project id, messages and runs may name a
-- thread that was never stored, and deleting a thread or project must not fail
-- on its children.

-- +orbana Up
CREATE TABLE projects (
    id                   VARCHAR(36)  NOT NULL,
    name                 VARCHAR(255) NOT NULL,
    description          TEXT,
    type                 VARCHAR(255) NOT NULL,
    mode                 VARCHAR(255) NOT NULL,
    status               VARCHAR(255) NOT NULL,
    local_path           TEXT         NOT NULL,
    git_repo             TEXT,
    config               LONGTEXT,
    workflow_template_id VARCHAR(36),
    created_at           DATETIME(6)  NOT NULL,
    updated_at           DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_projects_created_at (created_at),
    KEY idx_projects_workflow_template_id (workflow_template_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE threads (
    id                   VARCHAR(36)  NOT NULL,
    project_id           VARCHAR(36)  NOT NULL,
    name                 VARCHAR(255) NOT NULL,
    status               VARCHAR(255) NOT NULL,
    current_phase        VARCHAR(255) NOT NULL,
    current_agent        VARCHAR(255) NOT NULL DEFAULT '',
    depth                BIGINT       NOT NULL DEFAULT 0,
    workflow_template_id VARCHAR(36),
    abort_token          VARCHAR(255),
    created_at           DATETIME(6)  NOT NULL,
    updated_at           DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_threads_project_id_created_at (project_id, created_at),
    KEY idx_threads_workflow_template_id (workflow_template_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE messages (
    id             VARCHAR(36)  NOT NULL,
    thread_id      VARCHAR(36)  NOT NULL,
    role           VARCHAR(255) NOT NULL,
    agent_id       VARCHAR(255) NOT NULL DEFAULT '',
    content        LONGTEXT     NOT NULL,
    content_blocks LONGTEXT,
    message_type   VARCHAR(255) NOT NULL,
    metadata       LONGTEXT,
    created_at     DATETIME(6)  NOT NULL,
    mentions       LONGTEXT,
    origin         VARCHAR(255),
    reply_to       VARCHAR(36),
    PRIMARY KEY (id),
    KEY idx_messages_thread_id_created_at (thread_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE artifacts (
    id         VARCHAR(36)  NOT NULL,
    thread_id  VARCHAR(36)  NOT NULL,
    type       VARCHAR(255) NOT NULL,
    name       TEXT         NOT NULL,
    path       TEXT         NOT NULL,
    content    LONGTEXT     NOT NULL,
    metadata   LONGTEXT,
    created_at DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_artifacts_thread_id_created_at (thread_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The usage columns are not written when a run is created but are read as
-- numbers, so they must default to 0.
CREATE TABLE agent_invocations (
    id                    VARCHAR(36)  NOT NULL,
    thread_id             VARCHAR(36)  NOT NULL,
    agent_config_id       VARCHAR(36)  NOT NULL,
    role                  VARCHAR(255) NOT NULL,
    agent_name            VARCHAR(255),
    status                VARCHAR(255) NOT NULL,
    input                 LONGTEXT     NOT NULL,
    full_prompt           LONGTEXT,
    output                LONGTEXT     NOT NULL,
    started_at            DATETIME(6),
    completed_at          DATETIME(6),
    created_at            DATETIME(6)  NOT NULL,
    process_id            VARCHAR(255),
    session_id            VARCHAR(255),
    input_tokens          BIGINT       NOT NULL DEFAULT 0,
    output_tokens         BIGINT       NOT NULL DEFAULT 0,
    cache_read_tokens     BIGINT       NOT NULL DEFAULT 0,
    cache_creation_tokens BIGINT       NOT NULL DEFAULT 0,
    cost_usd              DOUBLE       NOT NULL DEFAULT 0,
    duration_ms           BIGINT       NOT NULL DEFAULT 0,
    duration_api_ms       BIGINT       NOT NULL DEFAULT 0,
    PRIMARY KEY (id),
    KEY idx_agent_invocations_thread_id_created_at (thread_id, created_at),
    KEY idx_agent_invocations_thread_id_completed_at (thread_id, completed_at),
    KEY idx_agent_invocations_status_created_at (status, created_at),
    KEY idx_agent_invocations_agent_config_id (agent_config_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- A run's row is stored before its first block is flushed, and runs are never
-- deleted, so the blocks can safely hang on their run. Block ids embed the
-- CLI's tool ids, hence the longer key.
CREATE TABLE invocation_content_blocks (
    id            VARCHAR(255) NOT NULL,
    invocation_id VARCHAR(36)  NOT NULL,
    type          VARCHAR(255) NOT NULL,
    content       LONGTEXT     NOT NULL,
    tool_name     TEXT         NOT NULL,
    tool_id       TEXT         NOT NULL,
    input         LONGTEXT,
    output        LONGTEXT     NOT NULL,
    is_error      TINYINT(1)   NOT NULL DEFAULT 0,
    status        VARCHAR(255) NOT NULL DEFAULT '',
    timestamp     BIGINT       NOT NULL,
    started_at    BIGINT       NOT NULL DEFAULT 0,
    completed_at  BIGINT       NOT NULL DEFAULT 0,
    created_at    DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_invocation_content_blocks_invocation_id_timestamp (invocation_id, timestamp),
    CONSTRAINT fk_invocation_content_blocks_invocation FOREIGN KEY (invocation_id)
        REFERENCES agent_invocations (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- A task is only ever made for a run that is already stored.
CREATE TABLE human_tasks (
    id              VARCHAR(36)  NOT NULL,
    thread_id       VARCHAR(36)  NOT NULL,
    invocation_id   VARCHAR(36)  NOT NULL,
    agent_config_id VARCHAR(36)  NOT NULL,
    agent_name      VARCHAR(255),
    wait_reason     LONGTEXT,
    status          VARCHAR(255) NOT NULL,
    created_at      DATETIME     NOT NULL,
    completed_at    DATETIME,
    project_id      VARCHAR(36),
    project_name    VARCHAR(255),
    thread_name     VARCHAR(255),
    PRIMARY KEY (id),
    KEY idx_human_tasks_invocation_id_status (invocation_id, status),
    KEY idx_human_tasks_status_created_at (status, created_at),
    CONSTRAINT fk_human_tasks_invocation FOREIGN KEY (invocation_id)
        REFERENCES agent_invocations (id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- (platform, chat_id) is not unique: an inactive session is replaced by a new
-- one for the same chat.
CREATE TABLE im_sessions (
    id              VARCHAR(36)  NOT NULL,
    platform        VARCHAR(255) NOT NULL,
    chat_id         VARCHAR(255) NOT NULL,
    chat_type       VARCHAR(255) NOT NULL,
    thread_id       VARCHAR(36)  NOT NULL,
    project_id      VARCHAR(36)  NOT NULL,
    user_id         VARCHAR(255) NOT NULL DEFAULT '',
    user_name       VARCHAR(255) NOT NULL DEFAULT '',
    last_message_at DATETIME(6),
    is_active       TINYINT(1)   NOT NULL DEFAULT 1,
    created_at      DATETIME(6)  NOT NULL,
    updated_at      DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_im_sessions_platform_chat_id (platform, chat_id),
    KEY idx_im_sessions_thread_id (thread_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- +orbana Down
DROP TABLE IF EXISTS im_sessions;
DROP TABLE IF EXISTS human_tasks;
DROP TABLE IF EXISTS invocation_content_blocks;
DROP TABLE IF EXISTS agent_invocations;
DROP TABLE IF EXISTS artifacts;
DROP TABLE IF EXISTS messages;
DROP TABLE IF EXISTS threads;
DROP TABLE IF EXISTS projects;
