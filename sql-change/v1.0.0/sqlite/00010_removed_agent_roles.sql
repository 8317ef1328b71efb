-- The roles removed from agent_configs, as they were when they went (id,
-- name, mention patterns as a JSON list), so that a person's line still
-- addressed to one ("@temp") is told it was deleted, after a restart as
-- before it, rather than passed to another role. Only the newest removals
-- are kept; a role stored again under its id stops counting as removed.

-- +orbana Up
CREATE TABLE removed_agent_roles (
    id               TEXT NOT NULL PRIMARY KEY,
    name             TEXT NOT NULL,
    mention_patterns TEXT,
    removed_at       TEXT NOT NULL
);
CREATE INDEX idx_removed_agent_roles_removed_at ON removed_agent_roles (removed_at);

-- +orbana Down
DROP TABLE IF EXISTS removed_agent_roles;
