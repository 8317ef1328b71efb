-- What a chat is told of its messages (a message's place in the queue, one
-- that will not run, one no role answers) is kept here as a card is, until
-- the chat tool has taken it: a tool that is down loses none of it, and a
-- chat reads its notices and its replies' endings in the order they came.
-- A row with a notice is no run's card; its id is the notice's own.

-- +orbana Up
ALTER TABLE im_cards ADD COLUMN notice VARCHAR(2048) NOT NULL DEFAULT '';

-- +orbana Down
ALTER TABLE im_cards DROP COLUMN notice;
