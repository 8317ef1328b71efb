-- The messages that wait for their thread's turn. A person's message that
-- arrives while a run of its thread goes waits here, not in the server's
-- memory, so neither a stop nor a crash loses it; at its turn it moves to
-- `messages` in the transaction that stores the run answering it, under
-- the id it was acknowledged with. `seq` orders a thread's messages;
-- `kept` is 0 for a chat text, which never becomes a thread message.
-- `bytes` is the size of `content`, for the thread's bound; `tries`
-- counts the turns the store refused.

-- +orbana Up
CREATE TABLE waiting_messages (
    id         TEXT    NOT NULL PRIMARY KEY,
    thread_id  TEXT    NOT NULL,
    seq        INTEGER NOT NULL,
    author     TEXT    NOT NULL DEFAULT '',
    content    TEXT    NOT NULL,
    bytes      INTEGER NOT NULL,
    kept       INTEGER NOT NULL DEFAULT 1,
    tries      INTEGER NOT NULL DEFAULT 0,
    created_at TEXT    NOT NULL
);
CREATE UNIQUE INDEX uq_waiting_messages_thread_id_seq ON waiting_messages (thread_id, seq);

-- +orbana Down
DROP TABLE IF EXISTS waiting_messages;
