#pragma once
// The /projects and /files routes: project records, and the machine's
// folders and files for the web client's folder picker, file tree and file
// and image viewers.

#include "http/router.h"
#include "service/project/service.h"
#include "service/thread/removal.h"

namespace orbana::api {

class ProjectHandler {
 public:
  // A project delete goes through `removal`, which ends its threads first.
  ProjectHandler(const project::Service& service, const thread::Removal& removal)
      : service_(service), removal_(removal) {}

  ProjectHandler(const ProjectHandler&) = delete;
  ProjectHandler& operator=(const ProjectHandler&) = delete;

  // Opens /projects and /files on the /api/v1 group. The handler must
  // outlive the router.
  void register_routes(http::RouteGroup& api);

  void list(http::RequestContext& ctx);
  void create(http::RequestContext& ctx);
  void list_files(http::RequestContext& ctx);
  void get(http::RequestContext& ctx);
  void update(http::RequestContext& ctx);
  void remove(http::RequestContext& ctx);
  void browse_path(http::RequestContext& ctx);
  void validate_path(http::RequestContext& ctx);
  void get_file_content(http::RequestContext& ctx);
  void get_file_image(http::RequestContext& ctx);
  void create_folder(http::RequestContext& ctx);

 private:
  const project::Service& service_;
  const thread::Removal& removal_;
};

// The status of a failed file read, decided by the words of its text: "不存在"
// is 404; "无效" or "目录" 400; "不能为空" 400; anything else 500.
int file_content_status(std::string_view error_text);

}  // namespace orbana::api
