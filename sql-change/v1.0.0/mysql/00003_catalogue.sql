-- The agent asset catalogue: commands, rules, subagents, settings packages,
-- skills, skill registries, knowledge bases, and the seven link tables that
-- bind assets to agent roles and skills to commands and subagents.
--
-- Names of these assets are unique: every create path looks the name up first,
-- and the unique key closes the gap between that look-up and the insert. With
-- utf8mb4_bin a name matches only itself, byte for byte, as on SQLite.
-- Link tables carry no foreign keys and no unique pair: deleting a role keeps
-- its links, package imports may replace a bound asset, and binding the same
-- asset twice in one request must not fail.

-- +orbana Up
CREATE TABLE commands (
    id          VARCHAR(36)  NOT NULL,
    name        VARCHAR(255) NOT NULL,
    description TEXT,
    created_at  DATETIME(6)  NOT NULL,
    updated_at  DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_commands_name (name),
    KEY idx_commands_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE rules (
    id          VARCHAR(36)  NOT NULL,
    name        VARCHAR(255) NOT NULL,
    description TEXT,
    created_at  DATETIME(6)  NOT NULL,
    updated_at  DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_rules_name (name),
    KEY idx_rules_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE subagents (
    id          VARCHAR(36)  NOT NULL,
    name        VARCHAR(255) NOT NULL,
    description TEXT,
    created_at  DATETIME(6)  NOT NULL,
    updated_at  DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_subagents_name (name),
    KEY idx_subagents_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE settings (
    id             VARCHAR(36)  NOT NULL,
    name           VARCHAR(255) NOT NULL,
    description    TEXT,
    directory_path TEXT,
    created_at     DATETIME(6)  NOT NULL,
    updated_at     DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_settings_name (name),
    KEY idx_settings_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- tags and supported_agents are JSON arrays searched with LIKE on the quoted
-- element. The three optional ids are NULL when absent.
CREATE TABLE skills (
    id                 VARCHAR(36)  NOT NULL,
    name               VARCHAR(255) NOT NULL,
    description        TEXT,
    tags               LONGTEXT,
    source_type        VARCHAR(255) NOT NULL,
    source_registry_id VARCHAR(36),
    author_id          VARCHAR(36),
    project_id         VARCHAR(36),
    supported_agents   LONGTEXT,
    use_count          BIGINT       NOT NULL DEFAULT 0,
    status             VARCHAR(255) NOT NULL,
    is_public          TINYINT(1)   NOT NULL DEFAULT 0,
    created_at         DATETIME(6)  NOT NULL,
    updated_at         DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_skills_name (name),
    KEY idx_skills_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE skill_registries (
    id            VARCHAR(36)  NOT NULL,
    name          VARCHAR(255) NOT NULL,
    display_name  VARCHAR(255),
    type          VARCHAR(255) NOT NULL,
    url           TEXT         NOT NULL,
    auth_config   LONGTEXT,
    sync_interval BIGINT       NOT NULL,
    last_sync_at  DATETIME(6),
    sync_status   VARCHAR(255) NOT NULL,
    skill_count   BIGINT       NOT NULL DEFAULT 0,
    status        VARCHAR(255) NOT NULL,
    created_at    DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_skill_registries_name (name),
    KEY idx_skill_registries_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- last_query_at is not written on create and must start as NULL.
CREATE TABLE knowledge_bases (
    id             VARCHAR(36)  NOT NULL,
    name           VARCHAR(255) NOT NULL,
    display_name   VARCHAR(255),
    description    TEXT,
    type           VARCHAR(255) NOT NULL,
    config         LONGTEXT,
    query_endpoint TEXT,
    status         VARCHAR(255) NOT NULL,
    last_query_at  DATETIME(6)  DEFAULT NULL,
    query_count    BIGINT       NOT NULL DEFAULT 0,
    created_at     DATETIME(6)  NOT NULL,
    updated_at     DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_knowledge_bases_name (name),
    KEY idx_knowledge_bases_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE agent_command_bindings (
    id            VARCHAR(36) NOT NULL,
    agent_role_id VARCHAR(36) NOT NULL,
    command_id    VARCHAR(36) NOT NULL,
    created_at    DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_agent_command_bindings_owner (agent_role_id, command_id),
    KEY idx_agent_command_bindings_target (command_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE agent_rule_bindings (
    id            VARCHAR(36) NOT NULL,
    agent_role_id VARCHAR(36) NOT NULL,
    rule_id       VARCHAR(36) NOT NULL,
    created_at    DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_agent_rule_bindings_owner (agent_role_id, rule_id),
    KEY idx_agent_rule_bindings_target (rule_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE agent_settings_bindings (
    id            VARCHAR(36) NOT NULL,
    agent_role_id VARCHAR(36) NOT NULL,
    settings_id   VARCHAR(36) NOT NULL,
    created_at    DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_agent_settings_bindings_owner (agent_role_id, settings_id),
    KEY idx_agent_settings_bindings_target (settings_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE agent_subagent_bindings (
    id            VARCHAR(36) NOT NULL,
    agent_role_id VARCHAR(36) NOT NULL,
    subagent_id   VARCHAR(36) NOT NULL,
    created_at    DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_agent_subagent_bindings_owner (agent_role_id, subagent_id),
    KEY idx_agent_subagent_bindings_target (subagent_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE agent_skill_bindings (
    id            VARCHAR(36) NOT NULL,
    agent_role_id VARCHAR(36) NOT NULL,
    skill_id      VARCHAR(36) NOT NULL,
    created_at    DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_agent_skill_bindings_owner (agent_role_id, skill_id),
    KEY idx_agent_skill_bindings_target (skill_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE command_skill_bindings (
    id         VARCHAR(36) NOT NULL,
    command_id VARCHAR(36) NOT NULL,
    skill_id   VARCHAR(36) NOT NULL,
    created_at DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_command_skill_bindings_owner (command_id, skill_id),
    KEY idx_command_skill_bindings_target (skill_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE subagent_skill_bindings (
    id          VARCHAR(36) NOT NULL,
    subagent_id VARCHAR(36) NOT NULL,
    skill_id    VARCHAR(36) NOT NULL,
    created_at  DATETIME(6) NOT NULL,
    PRIMARY KEY (id),
    KEY idx_subagent_skill_bindings_owner (subagent_id, skill_id),
    KEY idx_subagent_skill_bindings_target (skill_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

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
