/*
 * Copies the first matching platform entry over the feishu section.
 */
#include "server/feishu_merge.h"

namespace orbana::server {

bool merge_feishu_platform(config::Config& cfg) {
  for (const config::IMPlatformConfig& p : cfg.im.platforms) {
    if (p.type != "feishu" || !p.enabled) continue;
    cfg.feishu.enabled = true;
    // The cast limits the assignment to the FeishuAppConfig part.
    static_cast<config::FeishuAppConfig&>(cfg.feishu) = p;
    return true;
  }
  return false;
}

}  // namespace orbana::server
