-- A project delete takes its threads along. Threads whose project went
-- before it did lead nowhere: no project page lists them, yet their
-- questions still counted as waiting. They go here with their messages,
-- and every pending human task whose thread is gone is cancelled. A thread
-- of the IM bridge belongs to no project (the all-zero id) and stays. Runs
-- are kept, as a thread delete keeps them. The index serves the look-up of
-- a thread's pending tasks when the thread is deleted.
--
-- Down drops the index only: deleted rows cannot come back.

-- +orbana Up
CREATE INDEX idx_human_tasks_thread_id_status ON human_tasks (thread_id, status);
DELETE FROM messages WHERE thread_id IN (
    SELECT id FROM threads
    WHERE project_id <> '00000000-0000-0000-0000-000000000000' AND project_id NOT IN (SELECT id FROM projects));
DELETE FROM threads
    WHERE project_id <> '00000000-0000-0000-0000-000000000000' AND project_id NOT IN (SELECT id FROM projects);
UPDATE human_tasks SET status = 'cancelled', completed_at = NOW()
    WHERE status = 'pending' AND thread_id NOT IN (SELECT id FROM threads);

-- +orbana Down
DROP INDEX idx_human_tasks_thread_id_status ON human_tasks;
