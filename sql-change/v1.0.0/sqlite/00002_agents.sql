-- Agents: the CLI back ends (base agents), the agent roles that run on them and
-- the workflow templates (teams) that list the roles.
--
-- No foreign keys: a deleted base agent leaves its roles pointing at it (their
-- runs fall back to the default base agent), and a deleted role leaves its
-- bindings, runs and template entries behind. Names are not unique: copying a
-- role or creating a template never checks the name.

-- +orbana Up
CREATE TABLE base_agents (
    id              TEXT    NOT NULL PRIMARY KEY,
    name            TEXT    NOT NULL,
    type            TEXT    NOT NULL,
    api_url         TEXT,
    api_token       TEXT,
    default_model   TEXT,
    cli_path        TEXT,
    git_bash_path   TEXT,
    max_tokens      INTEGER NOT NULL,
    timeout_minutes INTEGER NOT NULL,
    is_default      INTEGER NOT NULL DEFAULT 0,
    created_at      TEXT    NOT NULL,
    updated_at      TEXT    NOT NULL
);

-- base_agent_id is NULL when the role names no base agent.
CREATE TABLE agent_configs (
    id                  TEXT    NOT NULL PRIMARY KEY,
    name                TEXT    NOT NULL,
    role                TEXT    NOT NULL,
    description         TEXT,
    system_prompt       TEXT,
    max_tokens          INTEGER,
    temperature         REAL,
    base_agent_id       TEXT,
    is_default          INTEGER NOT NULL DEFAULT 0,
    is_system           INTEGER NOT NULL DEFAULT 0,
    requires_human      INTEGER NOT NULL DEFAULT 0,
    mention_patterns    TEXT,
    config_generated_at TEXT,
    config_path         TEXT,
    created_at          TEXT    NOT NULL,
    updated_at          TEXT    NOT NULL
);
CREATE INDEX idx_agent_configs_role_name ON agent_configs (role, name);

-- The four list columns hold JSON text; agent_ids is searched with json_each
-- and with LIKE on the quoted role id.
CREATE TABLE workflow_templates (
    id             TEXT    NOT NULL PRIMARY KEY,
    name           TEXT    NOT NULL,
    description    TEXT    NOT NULL DEFAULT '',
    agent_ids      TEXT,
    transitions    TEXT,
    checkpoints    TEXT,
    estimated_time TEXT    NOT NULL DEFAULT '',
    is_system      INTEGER NOT NULL DEFAULT 0,
    is_default     INTEGER NOT NULL DEFAULT 0,
    routable_teams TEXT,
    created_at     TEXT    NOT NULL,
    updated_at     TEXT    NOT NULL
);
CREATE INDEX idx_workflow_templates_created_at ON workflow_templates (created_at);

-- +orbana Down
DROP TABLE IF EXISTS workflow_templates;
DROP TABLE IF EXISTS agent_configs;
DROP TABLE IF EXISTS base_agents;
