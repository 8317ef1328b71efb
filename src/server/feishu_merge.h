#pragma once
// Start-up's merge of an enabled Feishu IM platform entry into the
// `feishu` section, which the IM bridge reads.

#include "config/config.h"

namespace orbana::server {

// The first `im.platforms` entry of type "feishu" that is enabled switches
// `feishu.enabled` on and copies its app_id, app_secret, verification_token,
// encrypt_key, lark_cli_path, default_project_id and event_mode over the
// `feishu` keys, empty values included. Later entries are not looked at;
// without a match the `feishu` section stays as the file gave it. True when
// an entry was merged.
bool merge_feishu_platform(config::Config& cfg);

}  // namespace orbana::server
