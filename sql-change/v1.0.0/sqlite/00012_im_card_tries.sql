-- How often a left card was tried without the chat tool finishing it: a
-- card is tried again at later starts and later in the same run until the
-- tool takes it, and given up after a bounded number of tries (or once it
-- is old), so a tool that is down for good does not leave rows for ever.

-- +orbana Up
ALTER TABLE im_cards ADD COLUMN tries INTEGER NOT NULL DEFAULT 0;

-- +orbana Down
ALTER TABLE im_cards DROP COLUMN tries;
