-- A team package import asks whether a role or a team of a name is here
-- already: each is read from its name's index, never by reading every role
-- or team.

-- +orbana Up
CREATE INDEX idx_agent_configs_name ON agent_configs (name);
CREATE INDEX idx_workflow_templates_name ON workflow_templates (name);

-- +orbana Down
DROP INDEX IF EXISTS idx_workflow_templates_name;
DROP INDEX IF EXISTS idx_agent_configs_name;
