-- A waiting message is dropped once its own bound has passed, which its
-- creation time tells: nothing counts the turns the store refused it.

-- +orbana Up
ALTER TABLE waiting_messages DROP COLUMN tries;

-- +orbana Down
ALTER TABLE waiting_messages ADD COLUMN tries INT NOT NULL DEFAULT 0;
