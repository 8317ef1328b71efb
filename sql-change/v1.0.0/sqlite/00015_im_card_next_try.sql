-- When a left card or notice is next tried: the chat tool may be down for
-- a long while (an outage, a token being replaced), so what a chat is owed
-- is kept until the tool takes it or it is a day old, and tried again on
-- a wait that grows with each refusal up to a ceiling, rather than given
-- up after a count of tries. NULL: try at the next pass.

-- +orbana Up
ALTER TABLE im_cards ADD COLUMN next_try_at DATETIME NULL;

-- +orbana Down
ALTER TABLE im_cards DROP COLUMN next_try_at;
