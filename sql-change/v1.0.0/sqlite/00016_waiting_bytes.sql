-- A message that joins its thread's waiting list checks the list's count
-- and bytes and takes the next place: the index carries all three, so the
-- check never reads the waiting texts (on SQLite a row's `bytes` lies
-- behind its text, which the check would otherwise read whole).

-- +orbana Up
CREATE INDEX idx_waiting_messages_thread_id_seq_bytes ON waiting_messages (thread_id, seq, bytes);

-- +orbana Down
DROP INDEX IF EXISTS idx_waiting_messages_thread_id_seq_bytes;
