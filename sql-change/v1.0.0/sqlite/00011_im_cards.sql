-- The reply cards a chat shows while their runs go. A card is a row from
-- its creation until its last line is written, so a start after a stop or
-- a crash finds the cards whose runs were cut off and finishes them with
-- the run's stored ending; nothing in the server's memory survives that.

-- +orbana Up
CREATE TABLE im_cards (
    invocation_id TEXT     NOT NULL PRIMARY KEY,
    platform      TEXT     NOT NULL,
    chat_id       TEXT     NOT NULL,
    card_id       TEXT     NOT NULL,
    agent_name    TEXT     NOT NULL DEFAULT '',
    created_at    DATETIME NOT NULL
);

-- +orbana Down
DROP TABLE IF EXISTS im_cards;
