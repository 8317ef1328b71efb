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
    id         VARCHAR(36)  NOT NULL,
    thread_id  VARCHAR(36)  NOT NULL,
    seq        BIGINT       NOT NULL,
    author     VARCHAR(255) NOT NULL DEFAULT '',
    content    LONGTEXT     NOT NULL,
    bytes      BIGINT       NOT NULL,
    kept       TINYINT(1)   NOT NULL DEFAULT 1,
    tries      INT          NOT NULL DEFAULT 0,
    created_at DATETIME(6)  NOT NULL,
    PRIMARY KEY (id),
    UNIQUE KEY uq_waiting_messages_thread_id_seq (thread_id, seq)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- +orbana Down
DROP TABLE IF EXISTS waiting_messages;
