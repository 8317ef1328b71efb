-- The roles removed from agent_configs, as they were when they went (id,
-- name, mention patterns as a JSON list), so that a person's line still
-- addressed to one ("@temp") is told it was deleted, after a restart as
-- before it, rather than passed to another role. Only the newest removals
-- are kept; a role stored again under its id stops counting as removed.

-- +orbana Up
CREATE TABLE removed_agent_roles (
    id               VARCHAR(36)  NOT NULL,
    name             VARCHAR(255) NOT NULL,
    mention_patterns LONGTEXT,
    removed_at       DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_removed_agent_roles_removed_at (removed_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- +orbana Down
DROP TABLE IF EXISTS removed_agent_roles;
