/*
 * Turns each card or message operation into one run of an external command-line program and reads
 * the outcome from its exit and its output. Every operation builds an argument list and passes it
 * to `run`, which starts the child, captures both output streams and folds launch errors,
 * interruptions and bad exit statuses into one optional failure. The card operations then pass
 * standard output to `parse_reply` and treat a non-zero reply code as a refusal, so they can fail
 * at three stages: run, parse, refusal. Plain text sending and the health check stop after the
 * first stage.
 */
#include "service/im/lark_client.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "base/json.h"
#include "base/strict_reader.h"
#include "platform/process.h"

namespace orbana::im {

// Copies this process's environment for the child, leaving out variables with a dot in their name.
std::vector<std::string> lark_cli_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Only the part before the first `=` is tested: `a.b=1` is dropped, while `PATH=/opt/x.y`
    // stays. An entry without `=` is tested whole, since `substr` with `npos` takes everything.
    if (entry.substr(0, entry.find('=')).find('.') != std::string_view::npos) continue;
    env.emplace_back(entry);
  }
  return env;
}

// Result of one child run. Both streams are also filled when the child was cut short or exited
// non-zero, so callers can quote them beside the failure; they stay empty when the launch itself
// failed.
struct LarkCLIClient::Run {
  std::string out;
  std::string err;
  // Why the run failed: not started, cut short, or a non-zero exit status.
  std::optional<Error> failure;
};

namespace {

// The fields of a reply that the client reads. `data` members are those of
// the create and send replies; the generic reply has none.
struct Reply {
  // Zero means accepted; callers turn any other value into an error. A `null` reply therefore
  // counts as success with empty ids.
  std::int64_t code = 0;
  std::string msg;
  std::string card_id;
  std::string message_id;
};

// The whole output must be one JSON object (or null, which reads as all
// zero, as a typed decoder takes it).
Result<Reply> parse_reply(std::string_view out) {
  auto doc = parse_json(out);
  if (!doc) return tl::unexpected(doc.error());
  Reply reply;
  if (doc->is_null()) return reply;
  if (!doc->is_object()) {
    return fail(ErrorKind::Invalid,
                "cannot unmarshal " + std::string(json_detail::kind_name(*doc)) + " into a reply object");
  }
  // Errors collect in the reader and are looked at once, after the last read, so `reply` must not
  // be used before that check. Without a `data` object the ids stay empty: `{"code":0}` parses to
  // an accepted reply with no card id.
  StrictReader r;
  r.read(*doc, "code", reply.code);
  r.read(*doc, "msg", reply.msg);
  if (const Json* data = r.object(*doc, "data")) {
    r.read(*data, "card_id", reply.card_id);
    r.read(*data, "message_id", reply.message_id);
  }
  if (r.error) return tl::unexpected(*r.error);
  return reply;
}

// For code 7 and message `bad`, the text reads `<what>: code=7 msg=bad`.
std::string refusal_text(std::string_view what, const Reply& reply) {
  return std::string(what) + ": code=" + std::to_string(reply.code) + " msg=" + reply.msg;
}

std::string with_stderr(std::string_view step, const Error& cause, std::string_view err) {
  return std::string(step) + ": " + cause.message() + " (stderr: " + std::string(err) + ")";
}

}  // namespace

LarkCLIClient::LarkCLIClient(std::string cli_path, std::shared_ptr<log::Logger> logger,
                             std::chrono::milliseconds timeout)
    : cli_path_(std::move(cli_path)), logger_(std::move(logger)), timeout_(timeout) {}

log::Logger& LarkCLIClient::logger() const { return *logger_; }

// Never returns an error directly: callers must test `failure` before they trust `out`. The
// environment is gathered anew for each run.
LarkCLIClient::Run LarkCLIClient::run(const ContextPtr& ctx, std::vector<std::string> args) const {
  platform::ProcessSpec launch{
      .program = cli_path_, .args = std::move(args), .working_dir = {}, .env = lark_cli_environment()};
  Run run;
  auto cap = platform::run_capture(launch, ctx, timeout_);
  if (!cap) {
    run.failure = cap.error();
    return run;
  }
  run.out = std::move(cap->out);
  run.err = std::move(cap->err);
  // Tested before the exit status, so a run that was cut short reports the interruption rather
  // than whatever status the child ended with.
  if (cap->interrupted) {
    run.failure = std::move(cap->interrupted);
  } else if (!cap->status.success()) {
    run.failure = Error(ErrorKind::Unavailable, cap->status.to_string());
  }
  return run;
}

// Success rests on the exit status alone; the output is not parsed. The error keeps the kind of
// the run's failure, so a caller can still tell an interruption from a bad exit.
Status LarkCLIClient::send_text_message(const ContextPtr& ctx, std::string_view chat_id, std::string_view text) {
  auto r = run(ctx, {"im", "+messages-send", "--chat-id", std::string(chat_id), "--text", std::string(text)});
  if (r.failure) {
    logger().error("failed to send text message",
                   {log::str("chatID", chat_id), log::str("stderr", r.err), log::err(*r.failure)});
    return fail(r.failure->kind(), with_stderr("failed to send text message", *r.failure, r.err));
  }
  return {};
}

Status LarkCLIClient::check_health(const ContextPtr& ctx) {
  auto r = run(ctx, {"--version"});
  if (r.failure) {
    logger().error("lark-cli not available", {log::str("cliPath", cli_path_), log::err(*r.failure)});
    return fail_wrap("lark-cli not installed or not in PATH", *r.failure);
  }
  return {};
}

Result<std::string> LarkCLIClient::create_streaming_card_entity(const ContextPtr& ctx, std::string_view title,
                                                                std::string_view element_id) {
  // The card starts with streaming mode on and a single empty markdown element. `element_id` must
  // be the id later passed to `update_streaming_element`, which addresses the text by it.
  const Json card = {
      {"schema", "2.0"},
      {"header", {{"title", {{"tag", "plain_text"}, {"content", title}}}}},
      {"config",
       {{"streaming_mode", true},
        {"streaming_config",
         {{"print_frequency_ms", {{"default", 70}}}, {"print_step", {{"default", 1}}}, {"print_strategy", "fast"}}}}},
      {"body", {{"elements", Json::array({{{"tag", "markdown"}, {"content", ""}, {"element_id", element_id}}})}}},
  };
  // The card is serialised twice because `data` is a string that holds JSON, not a nested object.
  // A quote in the title becomes `\"` in the inner text and `\\\"` in the outer one.
  const std::string body = dump_json(Json{{"type", "card_json"}, {"data", dump_json(card)}});
  logger().debug("CreateStreamingCardEntity exec",
                 {log::str("cmd", cli_path_), log::i64("dataLen", static_cast<std::int64_t>(body.size()))});

  auto r = run(ctx, {"api", "POST", "/open-apis/cardkit/v1/cards", "--data", body});
  if (r.failure) {
    logger().error("failed to create streaming card entity", {log::str("title", title), log::str("stderr", r.err),
                                                              log::str("stdout", r.out), log::err(*r.failure)});
    return fail(r.failure->kind(), with_stderr("failed to create streaming card entity", *r.failure, r.err));
  }
  auto reply = parse_reply(r.out);
  if (!reply) {
    logger().error("failed to parse card entity response", {log::str("output", r.out), log::err(reply.error())});
    return fail_wrap("failed to parse card entity response", reply.error());
  }
  // The program can exit with status zero and still print a refusal, so the code needs its own
  // check after a clean run.
  if (reply->code != 0) return fail(ErrorKind::Unavailable, refusal_text("card entity creation failed", *reply));
  return std::move(reply->card_id);
}

Result<std::string> LarkCLIClient::send_card_entity_message(const ContextPtr& ctx, std::string_view chat_id,
                                                            std::string_view card_id) {
  // `content` is JSON inside a string here too, and names the card by id instead of carrying its
  // body, so the entity must have been created first.
  const Json content = {{"type", "card"}, {"data", {{"card_id", card_id}}}};
  const std::string body =
      dump_json(Json{{"msg_type", "interactive"}, {"receive_id", chat_id}, {"content", dump_json(content)}});

  // The query parameter makes the endpoint read `receive_id` as a chat id.
  auto r = run(ctx, {"api", "POST", "/open-apis/im/v1/messages", "--params", "{\"receive_id_type\":\"chat_id\"}",
                     "--data", body});
  if (r.failure) {
    logger().error("failed to send card entity message",
                   {log::str("chatID", chat_id), log::str("cardID", card_id), log::str("stderr", r.err),
                    log::str("stdout", r.out), log::err(*r.failure)});
    return fail(r.failure->kind(), with_stderr("failed to send card entity message", *r.failure, r.err));
  }
  auto reply = parse_reply(r.out);
  if (!reply) {
    logger().error("failed to parse send card message response", {log::str("output", r.out), log::err(reply.error())});
    return fail_wrap("failed to parse send card message response", reply.error());
  }
  if (reply->code != 0) return fail(ErrorKind::Unavailable, refusal_text("send card message failed", *reply));
  return std::move(reply->message_id);
}

// `content` is the element's complete text, not an addition. `sequence` is passed on as given:
// counting is the caller's task, and a refusal leaves the caller free to send the same number
// again.
Status LarkCLIClient::update_streaming_element(const ContextPtr& ctx, std::string_view card_id,
                                               std::string_view element_id, std::string_view content,
                                               std::int64_t sequence) {
  const std::string body = dump_json(Json{{"content", content}, {"sequence", sequence}});
  // Card `c1` with element `content_1` gives
  // `/open-apis/cardkit/v1/cards/c1/elements/content_1/content`.
  const std::string path =
      "/open-apis/cardkit/v1/cards/" + std::string(card_id) + "/elements/" + std::string(element_id) + "/content";

  auto r = run(ctx, {"api", "PUT", path, "--data", body});
  if (r.failure) {
    logger().error("failed to update streaming element",
                   {log::str("cardID", card_id), log::str("elementID", element_id), log::i64("sequence", sequence),
                    log::err(*r.failure)});
    return fail_wrap("failed to update streaming element", *r.failure);
  }
  auto reply = parse_reply(r.out);
  if (!reply) return fail_wrap("failed to parse update response", reply.error());
  if (reply->code != 0) return fail(ErrorKind::Unavailable, refusal_text("update streaming element failed", *reply));
  return {};
}

// Serves both ends of a card's streaming, on and off. It takes its number from the same per-card
// count as the text updates, so the caller must order the two kinds of call together.
Status LarkCLIClient::set_card_streaming_mode(const ContextPtr& ctx, std::string_view card_id, bool enabled,
                                              std::int64_t sequence) {
  const Json settings = {{"config", {{"streaming_mode", enabled}, {"update_multi", true}}}};
  const std::string body = dump_json(Json{{"settings", dump_json(settings)}, {"sequence", sequence}});

  auto r =
      run(ctx, {"api", "PATCH", "/open-apis/cardkit/v1/cards/" + std::string(card_id) + "/settings", "--data", body});
  if (r.failure) {
    logger().error("failed to set card streaming mode",
                   {log::str("cardID", card_id), log::str("enabled", enabled ? "true" : "false"),
                    log::i64("sequence", sequence), log::err(*r.failure)});
    return fail_wrap("failed to set card streaming mode", *r.failure);
  }
  auto reply = parse_reply(r.out);
  if (!reply) return fail_wrap("failed to parse streaming mode response", reply.error());
  if (reply->code != 0) return fail(ErrorKind::Unavailable, refusal_text("set streaming mode failed", *reply));
  return {};
}

}  // namespace orbana::im
