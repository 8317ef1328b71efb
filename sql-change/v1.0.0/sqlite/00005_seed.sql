-- What a fresh install needs to open a thread and run an agent: a default base
-- agent for the Claude CLI (no token, the plug-in's own executable), a default
-- system agent role on it, and the default system team holding that role.
-- Fixed ids so that later migrations and support can name these rows.

-- +orbana Up
INSERT INTO base_agents (id, name, type, api_url, api_token, default_model, cli_path, git_bash_path,
                         max_tokens, timeout_minutes, is_default, created_at, updated_at)
VALUES ('00000000-0000-4000-8000-000000000001', 'Claude Code', 'claude_code', '', '', '', 'claude', '',
        4096, 30, 1, '2025-01-01 00:00:00 +0000 UTC', '2025-01-01 00:00:00 +0000 UTC');

INSERT INTO agent_configs (id, name, role, description, system_prompt, max_tokens, temperature, base_agent_id,
                           is_default, is_system, requires_human, mention_patterns, created_at, updated_at)
VALUES ('00000000-0000-4000-8000-000000000101', 'Developer', 'developer',
        'Default agent: plans, writes and tests code in the project folder.',
        'You are a senior software developer working in the project folder. Understand the request, make focused changes, run the relevant tests, and report what you changed and why.',
        4096, 0.7, '00000000-0000-4000-8000-000000000001',
        1, 1, 0, '["@developer"]', '2025-01-01 00:00:00 +0000 UTC', '2025-01-01 00:00:00 +0000 UTC');

INSERT INTO workflow_templates (id, name, description, agent_ids, transitions, checkpoints, estimated_time,
                                is_system, is_default, routable_teams, created_at, updated_at)
VALUES ('00000000-0000-4000-8000-000000000201', 'Default Team', 'A single developer agent that handles every request.',
        '["00000000-0000-4000-8000-000000000101"]', '[]', '[]', '',
        1, 1, '[]', '2025-01-01 00:00:00 +0000 UTC', '2025-01-01 00:00:00 +0000 UTC');

-- +orbana Down
DELETE FROM workflow_templates WHERE id = '00000000-0000-4000-8000-000000000201';
DELETE FROM agent_configs WHERE id = '00000000-0000-4000-8000-000000000101';
DELETE FROM base_agents WHERE id = '00000000-0000-4000-8000-000000000001';
