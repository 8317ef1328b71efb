-- Writes one row of every table with the column lists the repositories use,
-- runs the statements whose shape depends on the schema, then the deletes the
-- services perform, with foreign keys on as the server runs. Each check prints
-- "name|1"; check.sh compares the lines with probe.expected.
PRAGMA foreign_keys = ON;

INSERT INTO projects (id, name, description, type, mode, status, local_path, git_repo, config, workflow_template_id, created_at, updated_at)
VALUES ('aaaaaaaa-0000-4000-8000-000000000001', 'demo', NULL, 'service', 'new', 'draft', '/srv/demo', NULL, NULL,
        '00000000-0000-4000-8000-000000000201', '2026-03-01 10:00:00.5 +0800 CST', '2026-03-01 10:00:00.5 +0800 CST');

-- A project thread, and an IM thread that belongs to no project.
INSERT INTO threads (id, project_id, name, status, current_phase, current_agent, depth, workflow_template_id, created_at, updated_at)
VALUES ('bbbbbbbb-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', 'main', 'idle', 'requirement', '', 0,
        '00000000-0000-4000-8000-000000000201', '2026-03-01 10:00:01 +0800 CST', '2026-03-01 10:00:01 +0800 CST');
INSERT INTO threads (id, project_id, name, status, current_phase, current_agent, depth, workflow_template_id, created_at, updated_at)
VALUES ('bbbbbbbb-0000-4000-8000-000000000002', '00000000-0000-0000-0000-000000000000', 'IM Session oc_1', 'idle', 'requirement', '', 0,
        NULL, '2026-03-01 10:00:02 +0800 CST', '2026-03-01 10:00:02 +0800 CST');

-- The message route does not check that the thread exists.
INSERT INTO messages (id, thread_id, role, agent_id, content, content_blocks, message_type, metadata, created_at, mentions, origin, reply_to)
VALUES ('cccccccc-0000-4000-8000-000000000001', 'bbbbbbbb-0000-4000-8000-000000000001', 'agent', '00000000-0000-4000-8000-000000000101',
        '@developer go', '[]', 'text', '{"agentName":"Developer"}', '2026-03-01 10:00:03 +0800 CST',
        '["00000000-0000-4000-8000-000000000101"]', '', NULL);
INSERT INTO messages (id, thread_id, role, agent_id, content, content_blocks, message_type, metadata, created_at, mentions, origin, reply_to)
VALUES ('cccccccc-0000-4000-8000-000000000002', 'bbbbbbbb-0000-4000-8000-00000000dead', 'user', 'anonymous',
        'hello', NULL, 'text', NULL, '2026-03-01 10:00:04 +0800 CST', NULL, NULL, 'cccccccc-0000-4000-8000-000000000001');

INSERT INTO artifacts (id, thread_id, type, name, path, content, metadata, created_at)
VALUES ('dddddddd-0000-4000-8000-000000000001', 'bbbbbbbb-0000-4000-8000-000000000001', 'review', 'review.md', '', 'LGTM', 'null',
        '2026-03-01 10:00:05 +0800 CST');

-- Creation leaves out process_id and the usage columns.
INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, agent_name, status, input, full_prompt, output,
                               started_at, completed_at, created_at, session_id)
VALUES ('eeeeeeee-0000-4000-8000-000000000001', 'bbbbbbbb-0000-4000-8000-000000000001', '00000000-0000-4000-8000-000000000101',
        'developer', 'Developer', 'pending', 'go', '', '', '2026-03-01 10:00:06 +0800 CST', NULL, '2026-03-01 10:00:06 +0800 CST', '');
INSERT INTO agent_invocations (id, thread_id, agent_config_id, role, agent_name, status, input, full_prompt, output,
                               started_at, completed_at, created_at, session_id)
VALUES ('eeeeeeee-0000-4000-8000-000000000002', 'bbbbbbbb-0000-4000-8000-00000000dead', '00000000-0000-4000-8000-000000000101',
        'developer', 'Developer', 'completed', 'go', '', 'done', NULL, '2026-03-01 10:00:07 +0800 CST', '2026-03-01 10:00:07 +0800 CST', '');

-- The same block written by two batches.
INSERT INTO invocation_content_blocks (id, invocation_id, type, content, tool_name, tool_id, input, output, is_error,
                                                  status, timestamp, started_at, completed_at, created_at)
VALUES ('tool-toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop', 'eeeeeeee-0000-4000-8000-000000000001', 'tool_use', '', 'Bash',
        'toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop', '{"command":"ls"}', '', 0, 'streaming', 1772330406000, 1772330406000, 0,
        '2026-03-01 10:00:06 +0800 CST') ON CONFLICT (invocation_id, id) DO UPDATE SET type = excluded.type, content = excluded.content,
    tool_name = excluded.tool_name, tool_id = excluded.tool_id, input = excluded.input, output = excluded.output,
    is_error = excluded.is_error, status = excluded.status, timestamp = excluded.timestamp,
    started_at = excluded.started_at, completed_at = excluded.completed_at, created_at = excluded.created_at;
INSERT INTO invocation_content_blocks (id, invocation_id, type, content, tool_name, tool_id, input, output, is_error,
                                                  status, timestamp, started_at, completed_at, created_at)
VALUES ('tool-toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop', 'eeeeeeee-0000-4000-8000-000000000001', 'tool_use', '', 'Bash',
        'toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop', '{"command":"ls"}', 'a.txt', 0, 'success', 1772330406000, 1772330406000,
        1772330407000, '2026-03-01 10:00:07 +0800 CST') ON CONFLICT (invocation_id, id) DO UPDATE SET type = excluded.type, content = excluded.content,
    tool_name = excluded.tool_name, tool_id = excluded.tool_id, input = excluded.input, output = excluded.output,
    is_error = excluded.is_error, status = excluded.status, timestamp = excluded.timestamp,
    started_at = excluded.started_at, completed_at = excluded.completed_at, created_at = excluded.created_at;

-- Another run's block of the same id is a row of its own.
INSERT INTO invocation_content_blocks (id, invocation_id, type, content, tool_name, tool_id, input, output, is_error,
                                       status, timestamp, started_at, completed_at, created_at)
VALUES ('tool-toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop', 'eeeeeeee-0000-4000-8000-000000000002', 'tool_use', '', 'Bash',
        'toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop', '{"command":"pwd"}', '/srv', 0, 'success', 1772330408000, 1772330408000,
        1772330408000, '2026-03-01 10:00:08 +0800 CST') ON CONFLICT (invocation_id, id) DO UPDATE SET type = excluded.type, content = excluded.content,
    tool_name = excluded.tool_name, tool_id = excluded.tool_id, input = excluded.input, output = excluded.output,
    is_error = excluded.is_error, status = excluded.status, timestamp = excluded.timestamp,
    started_at = excluded.started_at, completed_at = excluded.completed_at, created_at = excluded.created_at;

INSERT INTO human_tasks (id, thread_id, invocation_id, agent_config_id, agent_name, wait_reason, status, created_at, completed_at,
                         project_id, project_name, thread_name)
VALUES ('ffffffff-0000-4000-8000-000000000001', 'bbbbbbbb-0000-4000-8000-000000000001', 'eeeeeeee-0000-4000-8000-000000000001',
        '00000000-0000-4000-8000-000000000101', 'Developer', 'Which port?', 'pending', '2026-03-01 10:15:30', NULL, NULL, 'demo', 'main');

INSERT INTO im_sessions (id, platform, chat_id, chat_type, thread_id, project_id, user_id, user_name, last_message_at, is_active,
                         created_at, updated_at)
VALUES ('12121212-0000-4000-8000-000000000001', 'feishu', 'oc_1', 'p2p', 'bbbbbbbb-0000-4000-8000-000000000002',
        '00000000-0000-0000-0000-000000000000', '', '', NULL, 1, '2026-03-01 10:00:02 +0800 CST', '2026-03-01 10:00:02 +0800 CST');

INSERT INTO base_agents (id, name, type, api_url, api_token, default_model, cli_path, git_bash_path, max_tokens, timeout_minutes,
                         is_default, created_at, updated_at)
VALUES ('14141414-0000-4000-8000-000000000001', 'OpenCode', 'open_code', '', '', '', 'opencode', '', 4096, 30, 0,
        '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');

INSERT INTO agent_configs (id, name, role, description, system_prompt, max_tokens, temperature, base_agent_id, is_default, is_system,
                           requires_human, mention_patterns, created_at, updated_at)
VALUES ('13131313-0000-4000-8000-000000000001', 'Reviewer', 'reviewer', '', 'Review.', 0, 0, '14141414-0000-4000-8000-000000000001',
        0, 0, 0, 'null', '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');
UPDATE agent_configs SET config_generated_at = '2026-03-01 10:00:09 +0800 CST', updated_at = '2026-03-01 10:00:09 +0800 CST',
       config_path = '/data/agent-configs/reviewer' WHERE id = '13131313-0000-4000-8000-000000000001';

-- A team that lists the same role twice.
INSERT INTO workflow_templates (id, name, description, agent_ids, transitions, checkpoints, estimated_time, is_system, is_default,
                                routable_teams, created_at, updated_at)
VALUES ('15151515-0000-4000-8000-000000000001', 'Review Team', '',
        '["13131313-0000-4000-8000-000000000001","13131313-0000-4000-8000-000000000001"]', 'null', 'null', '', 0, 0, NULL,
        '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');

INSERT INTO markets (id, name, url, branch, enabled, auto_update, check_interval, last_synced_at, last_error, created_at, updated_at)
VALUES ('16161616-0000-4000-8000-000000000001', 'main', 'https://git.example/market.git', 'main', 1, 0, '24h', NULL, '',
        '2026-03-01T09:05:07+08:00', '2026-03-01T09:05:07+08:00');
INSERT INTO team_package_versions (id, workflow_id, name, category, version, description, last_synced_at, created_at, updated_at)
VALUES ('17171717-0000-4000-8000-000000000001', '00000000-0000-0000-0000-000000000000', 'review-team', '', '1.0.0', '', NULL,
        '2026-03-01T09:05:07+08:00', '2026-03-01T09:05:07+08:00');

INSERT INTO commands (id, name, description, created_at, updated_at)
VALUES ('18181818-0000-4000-8000-000000000001', 'deploy', '', '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO rules (id, name, description, created_at, updated_at)
VALUES ('19191919-0000-4000-8000-000000000001', 'style', '', '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO subagents (id, name, description, created_at, updated_at)
VALUES ('1a1a1a1a-0000-4000-8000-000000000001', 'tester', '', '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO settings (id, name, description, directory_path, created_at, updated_at)
VALUES ('1b1b1b1b-0000-4000-8000-000000000001', 'strict', '', '/data/settings/strict', '2026-03-01 10:00:00 +0800 CST',
        '2026-03-01 10:00:00 +0800 CST');

-- Names match byte for byte: "Web" is another skill than "web".
INSERT INTO skills (id, name, description, tags, source_type, source_registry_id, author_id, project_id, supported_agents, use_count,
                    status, is_public, created_at, updated_at)
VALUES ('1c1c1c1c-0000-4000-8000-000000000001', 'web', '', '["web","ui"]', 'personal', NULL, NULL, NULL, '["claude_code"]', 0,
        'active', 0, '2026-03-01 10:00:00 +0800 CST', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO skills (id, name, description, tags, source_type, source_registry_id, author_id, project_id, supported_agents, use_count,
                    status, is_public, created_at, updated_at)
VALUES ('1c1c1c1c-0000-4000-8000-000000000002', 'webapp', '', '["webapp"]', 'federated', '1d1d1d1d-0000-4000-8000-000000000001',
        NULL, NULL, 'null', 0, 'active', 1, '2026-03-01 10:00:01 +0800 CST', '2026-03-01 10:00:01 +0800 CST');
INSERT INTO skills (id, name, description, tags, source_type, source_registry_id, author_id, project_id, supported_agents, use_count,
                    status, is_public, created_at, updated_at)
VALUES ('1c1c1c1c-0000-4000-8000-000000000003', 'Web', '', 'null', 'personal', NULL, NULL, NULL, 'null', 0, 'active', 0,
        '2026-03-01 10:00:02 +0800 CST', '2026-03-01 10:00:02 +0800 CST');
UPDATE skills SET use_count = use_count + 1, updated_at = '2026-03-01 10:00:03 +0800 CST' WHERE id = '1c1c1c1c-0000-4000-8000-000000000001';

INSERT INTO skill_registries (id, name, display_name, type, url, auth_config, sync_interval, last_sync_at, sync_status, skill_count,
                              status, created_at)
VALUES ('1d1d1d1d-0000-4000-8000-000000000001', 'hub', '', 'github', 'https://api.example/repos/o/r', '{"token":"x"}', 3600, NULL,
        'pending', 0, 'active', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO knowledge_bases (id, name, display_name, description, type, config, query_endpoint, status, query_count, created_at, updated_at)
VALUES ('1e1e1e1e-0000-4000-8000-000000000001', 'docs', '', '', 'mcp', '{}', '', 'active', 0, '2026-03-01 10:00:00 +0800 CST',
        '2026-03-01 10:00:00 +0800 CST');

INSERT INTO agent_command_bindings (id, agent_role_id, command_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000001', '13131313-0000-4000-8000-000000000001', '18181818-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO agent_rule_bindings (id, agent_role_id, rule_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000002', '13131313-0000-4000-8000-000000000001', '19191919-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO agent_settings_bindings (id, agent_role_id, settings_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000003', '13131313-0000-4000-8000-000000000001', '1b1b1b1b-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO agent_subagent_bindings (id, agent_role_id, subagent_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000004', '13131313-0000-4000-8000-000000000001', '1a1a1a1a-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
-- Binding the same skill twice in one request is no error.
INSERT INTO agent_skill_bindings (id, agent_role_id, skill_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000005', '13131313-0000-4000-8000-000000000001', '1c1c1c1c-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO agent_skill_bindings (id, agent_role_id, skill_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000006', '13131313-0000-4000-8000-000000000001', '1c1c1c1c-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO command_skill_bindings (id, command_id, skill_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000007', '18181818-0000-4000-8000-000000000001', '1c1c1c1c-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');
INSERT INTO subagent_skill_bindings (id, subagent_id, skill_id, created_at)
VALUES ('1f1f1f1f-0000-4000-8000-000000000008', '1a1a1a1a-0000-4000-8000-000000000001', '1c1c1c1c-0000-4000-8000-000000000001', '2026-03-01 10:00:00 +0800 CST');

-- The seed: a default Claude base agent without token, a default role on it,
-- and the default system team that lists the role.
SELECT 'seed_default_base_agent',
       (SELECT COUNT(*) FROM base_agents WHERE is_default = true) = 1
   AND (SELECT COUNT(*) FROM base_agents WHERE is_default = true AND type = 'claude_code' AND api_token = '') = 1;
SELECT 'seed_default_role_on_base_agent',
       (SELECT COUNT(*) FROM agent_configs WHERE is_default = 1 AND is_system = 1
           AND base_agent_id = (SELECT id FROM base_agents WHERE is_default = true LIMIT 1)) = 1;
SELECT 'seed_default_team_lists_role',
       (SELECT COUNT(*) FROM (SELECT DISTINCT t.id FROM workflow_templates t, json_each(t.agent_ids)
                              WHERE json_each.value = '00000000-0000-4000-8000-000000000101'
                                AND t.is_default = 1 AND t.is_system = 1) AS found) = 1
   AND (SELECT COUNT(*) FROM workflow_templates WHERE is_default = 1) = 1;

-- Columns that creation leaves out.
SELECT 'invocation_usage_defaults_to_zero',
       input_tokens = 0 AND output_tokens = 0 AND cache_read_tokens = 0 AND cache_creation_tokens = 0 AND cost_usd = 0
   AND duration_ms = 0 AND duration_api_ms = 0 AND process_id IS NULL
  FROM agent_invocations WHERE id = 'eeeeeeee-0000-4000-8000-000000000001';
SELECT 'thread_abort_token_starts_null', abort_token IS NULL
  FROM threads WHERE id = 'bbbbbbbb-0000-4000-8000-000000000002';
SELECT 'knowledge_base_last_query_starts_null', last_query_at IS NULL AND query_count = 0
  FROM knowledge_bases WHERE id = '1e1e1e1e-0000-4000-8000-000000000001';
SELECT 'role_generated_config_recorded', config_generated_at = updated_at AND config_path = '/data/agent-configs/reviewer'
  FROM agent_configs WHERE id = '13131313-0000-4000-8000-000000000001';

-- Times come back as written.
SELECT 'time_value_kept_to_fraction', created_at = '2026-03-01 10:00:00.5 +0800 CST'
  FROM projects WHERE id = 'aaaaaaaa-0000-4000-8000-000000000001';
SELECT 'rfc3339_text_kept', created_at = '2026-03-01T09:05:07+08:00'
  FROM markets WHERE id = '16161616-0000-4000-8000-000000000001';
SELECT 'im_session_times_are_datetime',
       (SELECT COUNT(*) FROM pragma_table_info('im_sessions')
         WHERE name IN ('last_message_at', 'created_at', 'updated_at') AND type = 'DATETIME') = 3;

-- Reads whose shape depends on the schema.
SELECT 'block_rewrite_keeps_one_row',
       (SELECT COUNT(*) FROM invocation_content_blocks WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000001') = 1
   AND (SELECT output FROM invocation_content_blocks WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000001') = 'a.txt';
SELECT 'block_id_kept_per_run',
       (SELECT COUNT(*) FROM invocation_content_blocks WHERE id = 'tool-toolu_01ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop') = 2
   AND (SELECT output FROM invocation_content_blocks WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000002') = '/srv';
DELETE FROM invocation_content_blocks WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000002';
SELECT 'mentions_found_by_quoted_id',
       (SELECT COUNT(*) FROM messages WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000001'
           AND mentions LIKE '%"00000000-0000-4000-8000-000000000101"%') = 1;
SELECT 'skill_tag_matches_whole_element',
       (SELECT COUNT(*) FROM skills WHERE tags LIKE '%"web"%') = 1
   AND (SELECT COUNT(*) FROM skills WHERE supported_agents LIKE '%"claude_code"%') = 1;
SELECT 'skill_name_matches_exactly',
       (SELECT COUNT(*) FROM skills WHERE name = 'web') = 1 AND (SELECT COUNT(*) FROM skills WHERE name = 'WEB') = 0;
SELECT 'team_listed_once_per_role',
       (SELECT COUNT(*) FROM (SELECT DISTINCT t.id FROM workflow_templates t, json_each(t.agent_ids)
                              WHERE json_each.value = '13131313-0000-4000-8000-000000000001') AS found) = 1;
SELECT 'pending_task_of_run_found',
       (SELECT COUNT(*) FROM human_tasks WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000001' AND status = 'pending') = 1;
SELECT 'im_session_found_by_chat_and_thread',
       (SELECT COUNT(*) FROM im_sessions WHERE platform = 'feishu' AND chat_id = 'oc_1') = 1
   AND (SELECT COUNT(*) FROM im_sessions WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000002') = 1;

INSERT INTO im_cards (invocation_id, platform, chat_id, card_id, agent_name, created_at)
VALUES ('eeeeeeee-0000-4000-8000-000000000001', 'feishu', 'oc_1', 'card_1', 'Developer', '2026-03-01 10:00:02 +0800 CST');
INSERT INTO im_cards (invocation_id, platform, chat_id, card_id, agent_name, created_at)
VALUES ('eeeeeeee-0000-4000-8000-000000000002', 'feishu', 'oc_1', 'card_2', '', '2026-03-01 10:00:02 +0800 CST');
DELETE FROM im_cards WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000002';
SELECT 'im_cards_listed_oldest_first',
       (SELECT card_id FROM im_cards ORDER BY created_at, invocation_id LIMIT 1) = 'card_1'
   AND (SELECT COUNT(*) FROM im_cards) = 1;
UPDATE im_cards SET tries = tries + 1 WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000001';
SELECT 'im_card_tries_counted_from_zero',
       (SELECT tries FROM im_cards WHERE card_id = 'card_1') = 1;
INSERT INTO im_cards (invocation_id, platform, chat_id, card_id, agent_name, created_at, notice)
VALUES ('eeeeeeee-0000-4000-8000-000000000003', 'feishu', 'oc_1', '', '', '2026-03-01 10:00:03 +0800 CST', '⏳ 你的消息已排队，第 1 位');
SELECT 'im_notice_kept_after_the_card',
       (SELECT notice FROM im_cards WHERE platform = 'feishu' AND chat_id = 'oc_1'
        ORDER BY created_at DESC, invocation_id LIMIT 1) = '⏳ 你的消息已排队，第 1 位'
   AND (SELECT notice FROM im_cards WHERE card_id = 'card_1') = '';
DELETE FROM im_cards WHERE invocation_id = 'eeeeeeee-0000-4000-8000-000000000003';

INSERT INTO waiting_messages (id, thread_id, seq, author, content, bytes, kept, created_at)
VALUES ('1d1d1d1d-0000-4000-8000-000000000002', 'bbbbbbbb-0000-4000-8000-000000000001', 2, 'u1', 'second', 6, 1, '2026-03-01 10:00:00 +0800 CST'),
       ('1d1d1d1d-0000-4000-8000-000000000001', 'bbbbbbbb-0000-4000-8000-000000000001', 1, 'u1', 'first', 5, 0, '2026-03-01 10:00:00 +0800 CST');
SELECT 'waiting_messages_in_turn_order',
       (SELECT content FROM waiting_messages WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000001'
         ORDER BY seq LIMIT 1) = 'first';

-- Deletes the services perform must not trip over references.
DELETE FROM waiting_messages WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000001';
DELETE FROM messages WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000001';
DELETE FROM threads WHERE id = 'bbbbbbbb-0000-4000-8000-000000000001';
DELETE FROM projects WHERE id = 'aaaaaaaa-0000-4000-8000-000000000001';
DELETE FROM removed_agent_roles WHERE id = '13131313-0000-4000-8000-000000000001';
INSERT INTO removed_agent_roles (id, name, mention_patterns, removed_at)
SELECT id, name, mention_patterns, '2026-03-01 10:00:10 +0800 CST' FROM agent_configs WHERE id = '13131313-0000-4000-8000-000000000001';
DELETE FROM agent_configs WHERE id = '13131313-0000-4000-8000-000000000001';
SELECT 'removed_role_kept_with_its_patterns',
       (SELECT COUNT(*) FROM removed_agent_roles r
         WHERE r.id = '13131313-0000-4000-8000-000000000001' AND r.mention_patterns IS NOT NULL
           AND NOT EXISTS (SELECT 1 FROM agent_configs c WHERE c.id = r.id)) = 1;
DELETE FROM base_agents WHERE id = '14141414-0000-4000-8000-000000000001';
DELETE FROM skills WHERE id = '1c1c1c1c-0000-4000-8000-000000000001';
DELETE FROM workflow_templates WHERE id = '15151515-0000-4000-8000-000000000001' AND is_system = 0;
SELECT 'thread_delete_keeps_runs_and_artifacts',
       (SELECT COUNT(*) FROM threads WHERE id = 'bbbbbbbb-0000-4000-8000-000000000001') = 0
   AND (SELECT COUNT(*) FROM agent_invocations WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000001') = 1
   AND (SELECT COUNT(*) FROM artifacts WHERE thread_id = 'bbbbbbbb-0000-4000-8000-000000000001') = 1;
SELECT 'role_delete_keeps_bindings',
       (SELECT COUNT(*) FROM agent_skill_bindings WHERE agent_role_id = '13131313-0000-4000-8000-000000000001') = 2
   AND (SELECT COUNT(*) FROM agent_settings_bindings WHERE agent_role_id = '13131313-0000-4000-8000-000000000001') = 1;

-- Removing a run takes its blocks and tasks with it.
DELETE FROM agent_invocations WHERE id = 'eeeeeeee-0000-4000-8000-000000000001';
SELECT 'run_delete_takes_blocks_and_tasks',
       (SELECT COUNT(*) FROM invocation_content_blocks) = 0 AND (SELECT COUNT(*) FROM human_tasks) = 0;
