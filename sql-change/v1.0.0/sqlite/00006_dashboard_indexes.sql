-- Today's busiest agent roles and teams: each role's invocations and each
-- team's threads of one day are read from the index alone, as a range of
-- creation times under the role or team id.

-- +orbana Up
CREATE INDEX idx_agent_invocations_agent_config_id_created_at ON agent_invocations (agent_config_id, created_at);
CREATE INDEX idx_threads_workflow_template_id_created_at ON threads (workflow_template_id, created_at);

-- +orbana Down
DROP INDEX IF EXISTS idx_threads_workflow_template_id_created_at;
DROP INDEX IF EXISTS idx_agent_invocations_agent_config_id_created_at;
