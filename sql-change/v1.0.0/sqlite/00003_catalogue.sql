-- The agent asset catalogue: commands, rules, subagents, settings packages,
-- skills, skill registries, knowledge bases, and the seven link tables that
-- bind assets to agent roles and skills to commands and subagents.
--
-- Names of these assets are unique: every create path looks the name up first,
-- and the unique index closes the gap between that look-up and the insert.
-- Link tables carry no foreign keys and no unique pair: deleting a role keeps
-- its links, package imports may replace a bound asset, and binding the same
-- asset twice in one request must not fail.

-- +orbana Up
CREATE TABLE commands (
    id          TEXT NOT NULL PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX uq_commands_name ON commands (name);
CREATE INDEX idx_commands_created_at ON commands (created_at);

CREATE TABLE rules (
    id          TEXT NOT NULL PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX uq_rules_name ON rules (name);
CREATE INDEX idx_rules_created_at ON rules (created_at);

CREATE TABLE subagents (
    id          TEXT NOT NULL PRIMARY KEY,
    name        TEXT NOT NULL,
    description TEXT,
    created_at  TEXT NOT NULL,
    updated_at  TEXT NOT NULL
);
CREATE UNIQUE INDEX uq_subagents_name ON subagents (name);
CREATE INDEX idx_subagents_created_at ON subagents (created_at);

CREATE TABLE settings (
    id             TEXT NOT NULL PRIMARY KEY,
    name           TEXT NOT NULL,
    description    TEXT,
    directory_path TEXT,
    created_at     TEXT NOT NULL,
    updated_at     TEXT NOT NULL
);
CREATE UNIQUE INDEX uq_settings_name ON settings (name);
CREATE INDEX idx_settings_created_at ON settings (created_at);

-- tags and supported_agents are JSON arrays searched with LIKE on the quoted
-- element. The three optional ids are NULL when absent.
CREATE TABLE skills (
    id                 TEXT    NOT NULL PRIMARY KEY,
    name               TEXT    NOT NULL,
    description        TEXT,
    tags               TEXT,
    source_type        TEXT    NOT NULL,
    source_registry_id TEXT,
    author_id          TEXT,
    project_id         TEXT,
    supported_agents   TEXT,
    use_count          INTEGER NOT NULL DEFAULT 0,
    status             TEXT    NOT NULL,
    is_public          INTEGER NOT NULL DEFAULT 0,
    created_at         TEXT    NOT NULL,
    updated_at         TEXT    NOT NULL
);
CREATE UNIQUE INDEX uq_skills_name ON skills (name);
CREATE INDEX idx_skills_created_at ON skills (created_at);

CREATE TABLE skill_registries (
    id            TEXT    NOT NULL PRIMARY KEY,
    name          TEXT    NOT NULL,
    display_name  TEXT,
    type          TEXT    NOT NULL,
    url           TEXT    NOT NULL,
    auth_config   TEXT,
    sync_interval INTEGER NOT NULL,
    last_sync_at  TEXT,
    sync_status   TEXT    NOT NULL,
    skill_count   INTEGER NOT NULL DEFAULT 0,
    status        TEXT    NOT NULL,
    created_at    TEXT    NOT NULL
);
CREATE UNIQUE INDEX uq_skill_registries_name ON skill_registries (name);
CREATE INDEX idx_skill_registries_created_at ON skill_registries (created_at);

-- last_query_at is not written on create and must start as NULL.
CREATE TABLE knowledge_bases (
    id             TEXT    NOT NULL PRIMARY KEY,
    name           TEXT    NOT NULL,
    display_name   TEXT,
    description    TEXT,
    type           TEXT    NOT NULL,
    config         TEXT,
    query_endpoint TEXT,
    status         TEXT    NOT NULL,
    last_query_at  TEXT    DEFAULT NULL,
    query_count    INTEGER NOT NULL DEFAULT 0,
    created_at     TEXT    NOT NULL,
    updated_at     TEXT    NOT NULL
);
CREATE UNIQUE INDEX uq_knowledge_bases_name ON knowledge_bases (name);
CREATE INDEX idx_knowledge_bases_created_at ON knowledge_bases (created_at);

CREATE TABLE agent_command_bindings (
    id            TEXT NOT NULL PRIMARY KEY,
    agent_role_id TEXT NOT NULL,
    command_id    TEXT NOT NULL,
    created_at    TEXT NOT NULL
);
CREATE INDEX idx_agent_command_bindings_owner ON agent_command_bindings (agent_role_id, command_id);
CREATE INDEX idx_agent_command_bindings_target ON agent_command_bindings (command_id);

CREATE TABLE agent_rule_bindings (
    id            TEXT NOT NULL PRIMARY KEY,
    agent_role_id TEXT NOT NULL,
    rule_id       TEXT NOT NULL,
    created_at    TEXT NOT NULL
);
CREATE INDEX idx_agent_rule_bindings_owner ON agent_rule_bindings (agent_role_id, rule_id);
CREATE INDEX idx_agent_rule_bindings_target ON agent_rule_bindings (rule_id);

CREATE TABLE agent_settings_bindings (
    id            TEXT NOT NULL PRIMARY KEY,
    agent_role_id TEXT NOT NULL,
    settings_id   TEXT NOT NULL,
    created_at    TEXT NOT NULL
);
CREATE INDEX idx_agent_settings_bindings_owner ON agent_settings_bindings (agent_role_id, settings_id);
CREATE INDEX idx_agent_settings_bindings_target ON agent_settings_bindings (settings_id);

CREATE TABLE agent_subagent_bindings (
    id            TEXT NOT NULL PRIMARY KEY,
    agent_role_id TEXT NOT NULL,
    subagent_id   TEXT NOT NULL,
    created_at    TEXT NOT NULL
);
CREATE INDEX idx_agent_subagent_bindings_owner ON agent_subagent_bindings (agent_role_id, subagent_id);
CREATE INDEX idx_agent_subagent_bindings_target ON agent_subagent_bindings (subagent_id);

CREATE TABLE agent_skill_bindings (
    id            TEXT NOT NULL PRIMARY KEY,
    agent_role_id TEXT NOT NULL,
    skill_id      TEXT NOT NULL,
    created_at    TEXT NOT NULL
);
CREATE INDEX idx_agent_skill_bindings_owner ON agent_skill_bindings (agent_role_id, skill_id);
CREATE INDEX idx_agent_skill_bindings_target ON agent_skill_bindings (skill_id);

CREATE TABLE command_skill_bindings (
    id         TEXT NOT NULL PRIMARY KEY,
    command_id TEXT NOT NULL,
    skill_id   TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX idx_command_skill_bindings_owner ON command_skill_bindings (command_id, skill_id);
CREATE INDEX idx_command_skill_bindings_target ON command_skill_bindings (skill_id);

CREATE TABLE subagent_skill_bindings (
    id          TEXT NOT NULL PRIMARY KEY,
    subagent_id TEXT NOT NULL,
    skill_id    TEXT NOT NULL,
    created_at  TEXT NOT NULL
);
CREATE INDEX idx_subagent_skill_bindings_owner ON subagent_skill_bindings (subagent_id, skill_id);
CREATE INDEX idx_subagent_skill_bindings_target ON subagent_skill_bindings (skill_id);

-- +orbana Down
DROP TABLE IF EXISTS subagent_skill_bindings;
DROP TABLE IF EXISTS command_skill_bindings;
DROP TABLE IF EXISTS agent_skill_bindings;
DROP TABLE IF EXISTS agent_subagent_bindings;
DROP TABLE IF EXISTS agent_settings_bindings;
DROP TABLE IF EXISTS agent_rule_bindings;
DROP TABLE IF EXISTS agent_command_bindings;
DROP TABLE IF EXISTS knowledge_bases;
DROP TABLE IF EXISTS skill_registries;
DROP TABLE IF EXISTS skills;
DROP TABLE IF EXISTS settings;
DROP TABLE IF EXISTS subagents;
DROP TABLE IF EXISTS rules;
DROP TABLE IF EXISTS commands;
