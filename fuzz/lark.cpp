// The Feishu/Lark bridge's reading of what `lark-cli` prints, through the
// real client and listener running a stand-in program (a shell script)
// that prints the input.
//
// Event lines: the bridge receives exactly the messages a plain reading
// of the rules picks out of the stream (each line trimmed; a JSON object,
// or null, whose eight known members are text or null; type
// "im.message.receive_v1", message type "text", content not empty), in
// stream order, with "p2p" for a missing chat type.
//
// Replies: a reply the client accepts is the whole output as one JSON
// object (or null) with code 0, and the ids it gives are the ones under
// "data"; output that is no such document, or a code other than 0, fails.
// The text of a text message reaches the program as one argument,
// unchanged.

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fuzz_support.h"
#include "service/im/event_listener.h"
#include "service/im/lark_client.h"

using orbana::Json;
using orbana::fuzz::Input;
namespace im = orbana::im;

namespace {

std::string g_dir;
constexpr std::string_view kEndId = "fuzz-end-of-stream";

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<orbana::log::Logger> quiet() {
  return std::make_shared<orbana::log::Logger>(orbana::log::Level::Fatal, std::vector<orbana::log::Output>{}, nullptr);
}

struct Message {
  std::string chat_id, chat_type, user_id, message_id, text;
  bool operator==(const Message&) const = default;
};

class Recorder final : public im::InboundMessageHandler {
 public:
  orbana::Status handle_inbound_message(const orbana::ContextPtr&, std::string_view platform, std::string_view chat_id,
                                        std::string_view chat_type, std::string_view user_id,
                                        std::string_view user_name, std::string_view message_id,
                                        std::string_view text) override {
    FUZZ_CHECK(platform == "feishu" && user_name.empty());
    std::lock_guard lk(mu_);
    if (ended_) return {};
    if (message_id == kEndId) {
      ended_ = true;
      cv_.notify_all();
    } else {
      got_.push_back({std::string(chat_id), std::string(chat_type), std::string(user_id), std::string(message_id),
                      std::string(text)});
    }
    return {};
  }
  std::vector<Message> wait_end() {
    std::unique_lock lk(mu_);
    FUZZ_CHECK(cv_.wait_for(lk, std::chrono::seconds(5), [&] { return ended_; }));
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<Message> got_;
};

// ---- events ---------------------------------------------------------------------

std::vector<Message> model_events(std::string_view stream) {
  std::vector<Message> out;
  for (;;) {
    const std::size_t nl = stream.find('\n');
    const std::string_view line = orbana::trim_space(stream.substr(0, nl));
    if (!line.empty()) {
      const auto doc = orbana::parse_json(line);
      if (doc && (doc->is_object() || doc->is_null())) {
        std::string f[8];
        static const char* const kKeys[] = {"type",         "id",      "chat_id",  "chat_type",
                                            "message_id", "message_type", "content", "sender_id"};
        bool ok = true;
        for (int i = 0; i < 8 && doc->is_object(); ++i) {
          const auto it = doc->find(kKeys[i]);
          if (it == doc->end() || it->is_null()) continue;
          if (!it->is_string()) ok = false;
          else f[i] = it->get<std::string>();
        }
        if (ok && f[0] == "im.message.receive_v1" && f[5] == "text" && !f[6].empty()) {
          if (f[4] == kEndId) return out;  // the stand-in's end marker, as the recorder takes it
          out.push_back({f[2], f[3].empty() ? "p2p" : f[3], f[7], f[4], f[6]});
        }
      }
    }
    if (nl == std::string_view::npos) return out;
    stream.remove_prefix(nl + 1);
  }
}

void check_events(std::string_view stream) {
  write_file(g_dir + "/out", stream);
  Recorder bridge;
  im::EventListener listener(g_dir + "/lark-cli", &bridge, quiet());
  FUZZ_CHECK(listener.start(orbana::background()).has_value());
  const auto got = bridge.wait_end();
  listener.stop();
  FUZZ_CHECK(read_file(g_dir + "/args") == bytes("event\0+subscribe\0--compact\0--quiet\0"));
  FUZZ_CHECK(got == model_events(stream));
}

// ---- replies ---------------------------------------------------------------------

struct ReplyModel {
  bool document = false;  // one JSON object or null
  const Json* code = nullptr;
  std::string card_id, message_id;
};

void check_replies(std::string_view out, std::string_view text) {
  write_file(g_dir + "/out", out);
  im::LarkCLIClient client(g_dir + "/lark-cli", quiet());
  const auto doc = orbana::parse_json(out);
  const bool document = doc && (doc->is_object() || doc->is_null());
  const auto text_at = [&](const char* key) {
    if (!doc || !doc->is_object()) return std::string();
    const auto data = doc->find("data");
    if (data == doc->end() || !data->is_object()) return std::string();
    const auto it = data->find(key);
    return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto code_zero = [&] {
    if (!doc || !doc->is_object()) return true;
    const auto it = doc->find("code");
    return it == doc->end() || it->is_null() || (it->is_number() && *it == 0);
  };

  const auto card = client.create_streaming_card_entity(orbana::background(), "title", "content");
  if (card) {
    FUZZ_CHECK(document && code_zero());
    FUZZ_CHECK(*card == text_at("card_id"));
  } else {
    FUZZ_CHECK(!document || !code_zero() || card.error().message().starts_with("failed to parse card entity response"));
  }
  const auto message = client.send_card_entity_message(orbana::background(), "oc_chat", "card");
  FUZZ_CHECK(message.has_value() == card.has_value());
  if (message) FUZZ_CHECK(*message == text_at("message_id"));
  FUZZ_CHECK(client.update_streaming_element(orbana::background(), "card", "content", "x", 1).has_value() ==
             card.has_value());

  // The text goes over as one argument, whatever it holds (a NUL cannot).
  std::string arg(text);
  std::erase(arg, '\0');
  FUZZ_CHECK(client.send_text_message(orbana::background(), "oc_chat", arg).has_value());
  const std::string want = bytes("im\0+messages-send\0--chat-id\0oc_chat\0--text\0") + arg + '\0';
  FUZZ_CHECK(read_file(g_dir + "/args") == want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  g_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/orbana-fuzz-lark-" + std::to_string(::getpid());
  std::filesystem::create_directories(g_dir);
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  // Records its arguments, prints the prepared output; as the event
  // listener, ends the stream with a message marking its end.
  const std::string script = "#!/bin/sh\n"
                             "printf '%s\\0' \"$@\" > '" + g_dir + "/args'\n"
                             "cat '" + g_dir + "/out'\n"
                             "if [ \"$1\" = event ]; then\n"
                             "  printf '\\n{\"type\":\"im.message.receive_v1\",\"message_type\":\"text\","
                             "\"content\":\"end\",\"message_id\":\"" + std::string(kEndId) + "\"}\\n'\n"
                             "fi\n";
  write_file(g_dir + "/lark-cli", script);
  ::chmod((g_dir + "/lark-cli").c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(orbana::fuzz::as_text(data, size));
  if (in.byte() & 1) {
    check_events(in.rest());
  } else {
    const std::string_view rest = in.rest();
    const std::size_t cut = rest.find('\0');
    check_replies(rest.substr(0, cut), cut == std::string_view::npos ? "" : rest.substr(cut + 1));
  }
  return 0;
}
