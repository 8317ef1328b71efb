-- The reply cards a chat shows while their runs go. A card is a row from
-- its creation until its last line is written, so a start after a stop or
-- a crash finds the cards whose runs were cut off and finishes them with
-- the run's stored ending; nothing in the server's memory survives that.

-- +orbana Up
CREATE TABLE im_cards (
    invocation_id VARCHAR(36)  NOT NULL,
    platform      VARCHAR(32)  NOT NULL,
    chat_id       VARCHAR(255) NOT NULL,
    card_id       VARCHAR(255) NOT NULL,
    agent_name    VARCHAR(255) NOT NULL DEFAULT '',
    created_at    DATETIME(6)  NOT NULL,
    PRIMARY KEY (invocation_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

-- +orbana Down
DROP TABLE IF EXISTS im_cards;
