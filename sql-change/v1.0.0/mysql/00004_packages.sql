-- Markets (git repositories offering team packages) and the versions of team
-- packages installed from them. Their times are RFC 3339 text with a zone
-- offset, which DATETIME cannot hold, so they stay text here too.
--
-- Neither name is unique: markets are added without a name check, and the
-- version record of a package is found by name, first row wins.

-- +orbana Up
CREATE TABLE markets (
    id             VARCHAR(36)  NOT NULL,
    name           VARCHAR(255) NOT NULL,
    url            TEXT         NOT NULL,
    branch         VARCHAR(255) NOT NULL,
    enabled        TINYINT(1)   NOT NULL DEFAULT 1,
    auto_update    TINYINT(1)   NOT NULL DEFAULT 0,
    check_interval VARCHAR(255) NOT NULL,
    last_synced_at VARCHAR(64),
    last_error     TEXT         NOT NULL,
    created_at     VARCHAR(64)  NOT NULL,
    updated_at     VARCHAR(64)  NOT NULL,
    PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- workflow_id holds the all-zero id rather than NULL when there is none.
CREATE TABLE team_package_versions (
    id             VARCHAR(36)  NOT NULL,
    workflow_id    VARCHAR(36)  NOT NULL,
    name           VARCHAR(255) NOT NULL,
    category       VARCHAR(255) NOT NULL DEFAULT '',
    version        VARCHAR(255) NOT NULL,
    description    TEXT         NOT NULL,
    last_synced_at VARCHAR(64),
    created_at     VARCHAR(64)  NOT NULL,
    updated_at     VARCHAR(64)  NOT NULL,
    PRIMARY KEY (id),
    KEY idx_team_package_versions_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- +orbana Down
DROP TABLE IF EXISTS team_package_versions;
DROP TABLE IF EXISTS markets;
