#include "server/feishu_merge.h"

namespace orbana::server {

bool merge_feishu_platform(config::Config& cfg) {
  for (const config::IMPlatformConfig& p : cfg.im.platforms) {
    if (p.type != "feishu" || !p.enabled) continue;
    config::FeishuConfig& f = cfg.feishu;
    f.enabled = true;
    f.app_id = p.app_id;
    f.app_secret = p.app_secret;
    f.verification_token = p.verification_token;
    f.encrypt_key = p.encrypt_key;
    f.lark_cli_path = p.lark_cli_path;
    f.default_project_id = p.default_project_id;
    f.event_mode = p.event_mode;
    return true;
  }
  return false;
}

}  // namespace orbana::server
