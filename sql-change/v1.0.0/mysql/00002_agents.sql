-- Agents: the CLI back ends (base agents), the agent roles that run on them and
-- the workflow templates (teams) that list the roles.
--
-- No foreign keys: a deleted base agent leaves its roles pointing at it (their
-- runs fall back to the default base agent), and a deleted role leaves its
-- bindings, runs and template entries behind. Names are not unique: copying a
-- role or creating a template never checks the name.

-- +orbana Up
CREATE TABLE base_agents (
    id              VARCHAR(36)  NOT NULL,
    name            VARCHAR(255) NOT NULL,
    type            VARCHAR(255) NOT NULL,
    api_url         TEXT,
    api_token       TEXT,
    default_model   VARCHAR(255),
    cli_path        TEXT,
    git_bash_path   TEXT,
    max_tokens      BIGINT       NOT NULL,
    timeout_minutes BIGINT       NOT NULL,
    is_default      TINYINT(1)   NOT NULL DEFAULT 0,
    created_at      DATETIME(6)  NOT NULL,
    updated_at      DATETIME(6)  NOT NULL,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- base_agent_id is NULL when the role names no base agent.
CREATE TABLE agent_configs (
    id                  VARCHAR(36)  NOT NULL,
    name                VARCHAR(255) NOT NULL,
    role                VARCHAR(255) NOT NULL,
    description         TEXT,
    system_prompt       LONGTEXT,
    max_tokens          BIGINT,
    temperature         DOUBLE,
    base_agent_id       VARCHAR(36),
    is_default          TINYINT(1)   NOT NULL DEFAULT 0,
    is_system           TINYINT(1)   NOT NULL DEFAULT 0,
    requires_human      TINYINT(1)   NOT NULL DEFAULT 0,
    mention_patterns    LONGTEXT,
    config_generated_at DATETIME(6),
    config_path         TEXT,
    created_at          DATETIME(6)  NOT NULL,
    updated_at          DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_agent_configs_role_name (role, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- The four list columns hold JSON text; agent_ids is searched with LIKE on the
-- quoted role id (MySQL has no json_each).
CREATE TABLE workflow_templates (
    id             VARCHAR(36)  NOT NULL,
    name           VARCHAR(255) NOT NULL,
    description    TEXT         NOT NULL,
    agent_ids      LONGTEXT,
    transitions    LONGTEXT,
    checkpoints    LONGTEXT,
    estimated_time VARCHAR(255) NOT NULL DEFAULT '',
    is_system      TINYINT(1)   NOT NULL DEFAULT 0,
    is_default     TINYINT(1)   NOT NULL DEFAULT 0,
    routable_teams LONGTEXT,
    created_at     DATETIME(6)  NOT NULL,
    updated_at     DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_workflow_templates_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- +orbana Down
DROP TABLE IF EXISTS workflow_templates;
DROP TABLE IF EXISTS agent_configs;
DROP TABLE IF EXISTS base_agents;
