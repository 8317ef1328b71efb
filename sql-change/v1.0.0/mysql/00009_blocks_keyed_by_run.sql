-- A block's id is unique only within its run: a tool call's or a
-- question's id comes from the CLI and the model behind it, which may
-- number their calls afresh in every run. Keyed by its run and its id
-- together, a run's block never takes the row of another run's block with
-- the same id. Rows already stored keep their run and id.
--
-- Down keeps, of the blocks that share an id, the one written last.

-- +orbana Up
ALTER TABLE invocation_content_blocks DROP PRIMARY KEY, ADD PRIMARY KEY (invocation_id, id);

-- +orbana Down
DELETE older FROM invocation_content_blocks older
    JOIN invocation_content_blocks newer ON newer.id = older.id AND newer.invocation_id <> older.invocation_id
        AND (newer.timestamp > older.timestamp
             OR (newer.timestamp = older.timestamp AND newer.created_at > older.created_at)
             OR (newer.timestamp = older.timestamp AND newer.created_at = older.created_at
                 AND newer.invocation_id > older.invocation_id));
ALTER TABLE invocation_content_blocks DROP PRIMARY KEY, ADD PRIMARY KEY (id);
