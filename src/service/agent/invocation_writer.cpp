#include "service/agent/invocation_writer.h"

#include <string>
#include <vector>

namespace orbana::agent {

Result<bool> InvocationWriter::update_if(const ContextPtr& ctx, const model::AgentInvocation& inv,
                                         std::initializer_list<std::string_view> from) const {
  std::string sql =
      "UPDATE agent_invocations SET status = ?, full_prompt = ?, output = ?, started_at = ?, "
      "completed_at = ?, session_id = ?, input_tokens = ?, output_tokens = ?, "
      "cache_read_tokens = ?, cache_creation_tokens = ?, cost_usd = ?, duration_ms = ?, "
      "duration_api_ms = ? WHERE id = ? AND status IN (";
  const std::string id = inv.id.to_string();
  std::vector<db::Arg> args{inv.status,
                            inv.full_prompt,
                            inv.output,
                            inv.started_at,
                            inv.completed_at,
                            inv.session_id,
                            inv.input_tokens,
                            inv.output_tokens,
                            inv.cache_read_tokens,
                            inv.cache_creation_tokens,
                            inv.cost_usd,
                            inv.duration_ms,
                            inv.duration_api_ms,
                            id};
  bool first = true;
  for (std::string_view s : from) {
    sql += first ? "?" : ", ?";
    first = false;
    args.emplace_back(s);
  }
  sql += ")";
  auto r = base_.db.exec_args(ctx, sql, args);
  if (!r) return tl::unexpected(r.error());
  return r->rows_affected > 0;
}

}  // namespace orbana::agent
