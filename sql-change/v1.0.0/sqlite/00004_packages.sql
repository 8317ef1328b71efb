-- Markets (git repositories offering team packages) and the versions of team
-- packages installed from them. Their times are RFC 3339 text.
--
-- Neither name is unique: markets are added without a name check, and the
-- version record of a package is found by name, first row wins.

-- +orbana Up
CREATE TABLE markets (
    id             TEXT    NOT NULL PRIMARY KEY,
    name           TEXT    NOT NULL,
    url            TEXT    NOT NULL,
    branch         TEXT    NOT NULL,
    enabled        INTEGER NOT NULL DEFAULT 1,
    auto_update    INTEGER NOT NULL DEFAULT 0,
    check_interval TEXT    NOT NULL,
    last_synced_at TEXT,
    last_error     TEXT    NOT NULL DEFAULT '',
    created_at     TEXT    NOT NULL,
    updated_at     TEXT    NOT NULL
);

-- workflow_id holds the all-zero id rather than NULL when there is none.
CREATE TABLE team_package_versions (
    id             TEXT NOT NULL PRIMARY KEY,
    workflow_id    TEXT NOT NULL,
    name           TEXT NOT NULL,
    category       TEXT NOT NULL DEFAULT '',
    version        TEXT NOT NULL,
    description    TEXT NOT NULL DEFAULT '',
    last_synced_at TEXT,
    created_at     TEXT NOT NULL,
    updated_at     TEXT NOT NULL
);
CREATE INDEX idx_team_package_versions_name ON team_package_versions (name);

-- +orbana Down
DROP TABLE IF EXISTS team_package_versions;
DROP TABLE IF EXISTS markets;
