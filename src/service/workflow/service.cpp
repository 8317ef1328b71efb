/*
 * Creates, edits, deletes and reads workflow templates through the repository. List fields become
 * JSON text on the way in, and the agent ids are parsed back into Uuids on the way out. The
 * writing methods tell the routing listener about a change only after the repository has reported
 * success, so a refused write announces nothing. A delete passes the checks made here first, and
 * then the repository's own delete decides.
 */
#include "service/workflow/service.h"

#include <utility>

#include "base/json.h"

namespace orbana::workflow {

namespace {

template <class T>
std::string encode_list(const std::optional<std::vector<T>>& list) {
  return list ? dump_json(Json(*list)) : std::string("null");
}

}  // namespace

Result<model::WorkflowTemplate> Service::create(const ContextPtr& ctx, const CreateWorkflowTemplateRequest& req) const {
  model::WorkflowTemplate t;
  t.id = Uuid::random();
  t.name = req.name;
  t.description = req.description;
  t.agent_ids = encode_list(req.agent_ids);
  t.transitions = encode_list(req.transitions);
  t.checkpoints = encode_list(req.checkpoints);
  t.estimated_time = req.estimated_time;
  t.is_system = false;
  t.is_default = false;
  if (auto r = repo_.create(ctx, t); !r) return tl::unexpected(r.error());
  changed();
  return t;
}

Result<model::WorkflowTemplate> Service::update(const ContextPtr& ctx, const Uuid& id,
                                                const UpdateWorkflowTemplateRequest& req) const {
  auto found = repo_.find_by_id(ctx, id);
  if (!found) return tl::unexpected(found.error());
  // The whole record is read, patched and written back, so whatever the request leaves alone
  // travels through t as it was stored.
  model::WorkflowTemplate t = std::move(*found);
  if (!req.name.empty()) t.name = req.name;
  if (!req.description.empty()) t.description = req.description;
  if (!req.estimated_time.empty()) t.estimated_time = req.estimated_time;
  // Without these guards encode_list would turn a list missing from the request into the text null
  // and overwrite the stored one.
  if (req.agent_ids) t.agent_ids = encode_list(req.agent_ids);
  if (req.transitions) t.transitions = encode_list(req.transitions);
  if (req.checkpoints) t.checkpoints = encode_list(req.checkpoints);
  if (req.routable_teams) t.routable_teams = encode_list(req.routable_teams);
  if (auto r = repo_.update(ctx, t); !r) return tl::unexpected(r.error());
  changed();
  return t;
}

// An empty Status means only that nothing stands against the delete here. A system template with
// no projects passes, and its refusal comes from the repository's delete.
Status Service::refuse_if_used(const ContextPtr& ctx, const model::WorkflowTemplate& t) const {
  auto projects = repo_.count_project_references(ctx, t.id);
  if (!projects) return tl::unexpected(projects.error());
  if (*projects > 0) {
    return fail(ErrorKind::Conflict, "该工作流已被 " + std::to_string(*projects) + " 个项目绑定，无法删除");
  }
  // A system template is refused for what it is, used or not.
  if (t.is_system) return {};
  // A thread whose team is gone would start no run of that team; it has to
  // be given another team (or be deleted) first.
  auto threads = repo_.count_thread_references(ctx, t.id);
  if (!threads) return tl::unexpected(threads.error());
  if (*threads > 0) {
    return fail(ErrorKind::Conflict, "该工作流正被 " + std::to_string(*threads) + " 个线程使用，无法删除");
  }
  return {};
}

Status Service::remove(const ContextPtr& ctx, const Uuid& id) const {
  auto t = repo_.find_by_id(ctx, id);
  if (!t) return tl::unexpected(t.error());
  // Tested ahead of the counts, so a default template that is also bound to projects is reported
  // as the default.
  if (t->is_default) return fail(ErrorKind::Conflict, "该工作流是系统默认工作流，请先设置其他工作流为默认");
  if (auto used = refuse_if_used(ctx, *t); !used) return used;
  auto removed = repo_.remove(ctx, id);
  // The repository answers not found also for a template it declines to delete because it is in
  // use, so the counts are taken again to give the real reason. If they still find nothing, the
  // repository's own error is returned below.
  if (!removed && is_not_found(removed.error())) {
    // Taken up by a project or thread since the counts.
    if (auto used = refuse_if_used(ctx, *t); !used) return used;
  }
  if (removed) changed();
  return removed;
}

Result<model::WorkflowTemplate> Service::set_default(const ContextPtr& ctx, const Uuid& id) const {
  if (auto r = repo_.set_default(ctx, id); !r) return tl::unexpected(r.error());
  // Told before the template is read again: the switch is already stored, even if that read fails.
  changed();
  return repo_.find_by_id(ctx, id);
}

Result<std::vector<Uuid>> Service::get_agent_ids(const ContextPtr& ctx, const Uuid& id) const {
  auto t = repo_.find_by_id(ctx, id);
  if (!t) return tl::unexpected(t.error());
  std::vector<Uuid> ids;
  // An unset or blank column is an empty list, not an error; the stored text null goes through the
  // parser instead.
  if (!t->agent_ids || t->agent_ids->empty()) return ids;
  auto doc = parse_json(*t->agent_ids);
  if (!doc) return fail_wrap("failed to unmarshal agent IDs", doc.error());
  // A null element reads as an empty text, which is no id.
  const model::IdTexts texts = model::read_id_texts(*doc, true);
  if (texts.misfit != nullptr) {
    // misfit points into doc, so an address equal to the document's own means the whole value has
    // the wrong kind; any other address is an element inside it.
    const std::string_view into = texts.misfit == &*doc ? " into a list of texts" : " into a text";
    return fail_wrap("failed to unmarshal agent IDs",
                     Error(ErrorKind::Invalid,
                           "cannot unmarshal " + std::string(json_detail::kind_name(*texts.misfit)) + std::string(into)));
  }
  for (const auto& text : texts.ids) {
    // Texts that do not parse are dropped silently, so the result can be shorter than the stored
    // list.
    if (auto parsed = Uuid::parse(text)) ids.push_back(*parsed);
  }
  return ids;
}

Result<model::WorkflowTemplate> Service::get_by_id(const ContextPtr& ctx, const Uuid& id) const {
  return repo_.find_by_id(ctx, id);
}

Result<std::vector<model::WorkflowTemplate>> Service::list(const ContextPtr& ctx) const { return repo_.find_all(ctx); }

}  // namespace orbana::workflow
