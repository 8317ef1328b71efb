/*
 * Checks the Docker client and its stream splitter: what they send, how they read replies cut at
 * awkward places, and which errors come back. Most client tests start a FakeEngine, set its canned
 * replies before the call that needs them, go through a client from client_for, and then inspect
 * the requests the fake recorded, in order. Passing a version to client_for keeps the /_ping out
 * of that record, so indexes count from the call itself. The settings tests need no Engine, and
 * the last test uses a real one only on request.
 */
#include "service/sandbox/docker_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/test_env.h"
#include "base/test_wait.h"
#include "service/sandbox/test_fake_engine.h"

namespace orbana::sandbox {
namespace {

using testing::FakeEngine;
using testing::frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// With an empty version the client negotiates, so its first call is preceded by a ping. A failed
// make is reported here and gives null, since ASSERT_TRUE cannot be used in a function that
// returns a value.
std::unique_ptr<DockerClient> client_for(const FakeEngine& engine, std::string version = "") {
  auto c = DockerClient::make(DockerSettings::at(engine.docker_host(), std::move(version)));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The creation test checks how these values are converted: 1024 is in MiB and reaches the Engine
// as bytes, and host port 0 leaves the choice to the Engine.
ContainerConfig sample_config() {
  ContainerConfig c;
  c.image = "node:20-alpine";
  c.cmd = {"tail", "-f", "/dev/null"};
  c.work_dir = "/workspace";
  c.memory_limit = 1024;
  c.mounts = {{"/srv/repos/app", "/workspace", false}};
  c.port_bindings = {{3000, 0}};
  return c;
}

TEST(StreamDemuxer, SplitsFramesCutAnywhere) {
  // The wire is 14 + 12 + 13 + 8 = 47 bytes, so the loop tries 48 cuts; the first and last feed
  // one empty piece. The closing frame has no payload, which checks that a header announcing zero
  // bytes still leaves the demuxer complete.
  const std::string wire = frame(1, "hello ") + frame(2, "oops") + frame(1, "world") + frame(1, "");
  // Every cut position, including inside the 8-byte headers.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    StreamDemuxer d;
    ASSERT_TRUE(d.feed(std::string_view(wire).substr(0, cut)));
    ASSERT_TRUE(d.feed(std::string_view(wire).substr(cut)));
    EXPECT_EQ(d.out(), "hello world") << cut;
    EXPECT_EQ(d.err(), "oops") << cut;
    EXPECT_TRUE(d.complete());
  }
  StreamDemuxer merged(true);
  merged.feed(wire);
  EXPECT_EQ(merged.out(), "hello oopsworld");
  // Stream number 7 is neither output nor error, so the feed must be refused.
  StreamDemuxer bad;
  EXPECT_FALSE(bad.feed(frame(7, "x")));
}

TEST(DockerClient, CreatePullsOnlyAfterA404InspectAndSendsTheSettings) {
  FakeEngine engine;
  // No version is given, so the negotiation is part of what this test observes.
  auto docker = client_for(engine);
  ::testing::internal::CaptureStdout();
  auto id = docker->create_container(background(), "vexil-project-1a2b3c4d", sample_config());
  auto printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 64u);
  EXPECT_THAT(printed, HasSubstr("[CreateContainer] Image node:20-alpine not found locally, pulling...\n"));
  EXPECT_THAT(engine.calls(), ElementsAre("GET /_ping", "GET /images/node:20-alpine/json", "POST /images/create",
                                          "POST /containers/create"));
  // Index 0 is the ping, 1 the image inspection, 2 the pull and 3 the creation.
  const auto reqs = engine.requests();
  EXPECT_EQ(reqs[1].version, "1.43");  // negotiated down to the Engine's
  // The colon of the image tag is escaped in the query, while the inspection above carries it
  // unescaped in the path.
  EXPECT_EQ(reqs[2].query, "fromImage=node%3A20-alpine");
  EXPECT_EQ(reqs[3].query, "name=vexil-project-1a2b3c4d");

  const Json body = engine.created();
  EXPECT_EQ(body["Image"], "node:20-alpine");
  EXPECT_EQ(body["WorkingDir"], "/workspace");
  EXPECT_EQ(body["Cmd"], Json({"tail", "-f", "/dev/null"}));
  // 1024 MiB * 1024 * 1024 = 1073741824 bytes.
  EXPECT_EQ(body["HostConfig"]["Memory"], 1073741824);
  EXPECT_EQ(body["HostConfig"]["AutoRemove"], false);
  EXPECT_EQ(body["HostConfig"]["Mounts"],
            Json::parse(R"([{"Type":"bind","Source":"/srv/repos/app","Target":"/workspace","ReadOnly":false}])"));
  EXPECT_EQ(body["HostConfig"]["PortBindings"], Json::parse(R"({"3000/tcp":[{"HostIp":"127.0.0.1","HostPort":"0"}]})"));
  EXPECT_EQ(body["ExposedPorts"], Json::parse(R"({"3000/tcp":{}})"));

  // The image is there now: no second pull, and no second ping.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(docker->create_container(background(), "vexil-project-99999999", sample_config()));
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("[CreateContainer] Image node:20-alpine found locally\n"));
  // The record covers both creations, so a count of one means the second creation added neither a
  // pull nor a ping.
  const auto calls = engine.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /images/create"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET /_ping"), 1);
}

TEST(DockerClient, ExecSplitsOutputAndAFailingCommandIsNoError) {
  FakeEngine engine(FakeEngine::Tcp{});
  engine.exec_stream = [](const std::vector<std::string>&) {
    // The first frame is 8 + 21 = 29 bytes long. The pieces end after bytes 3 and 20, so one cut
    // falls in its header and the other 12 bytes into its payload.
    const std::string wire = frame(1, "installed 3 packages\n") + frame(2, "npm WARN deprecated\n") + frame(1, "done\n");
    // Cut inside a header and inside a payload.
    return std::vector<std::string>{wire.substr(0, 3), wire.substr(3, 17), wire.substr(20)};
  };
  auto docker = client_for(engine, "1.41");
  auto out = docker->exec_in_container(background(), "abc", {"sh", "-c", "npm install; exit 1"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "installed 3 packages\ndone\n");
  EXPECT_EQ(out->err, "npm WARN deprecated\n");
  EXPECT_THAT(engine.exec_commands(), ElementsAre(ElementsAre("sh", "-c", "npm install; exit 1")));
  // One request creates the exec and the other starts it; there is no third that asks for the exit
  // status, which is why a failing command still counts as success.
  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 2u);  // a fixed version needs no ping
  EXPECT_EQ(reqs[0].version, "1.41");
  EXPECT_EQ(Json::parse(reqs[0].body)["AttachStdout"], true);
  EXPECT_EQ(Json::parse(reqs[1].body), Json::parse(R"({"Detach":false,"Tty":false})"));
}

// A long command's attached output: read to its end however the context
// ends, unless the caller asks for the context's end to end the read.
TEST(DockerClient, ExecReadEndsWithTheContextOnlyWhenAsked) {
  using Read = DockerClient::ExecRead;
  for (const Read read : {Read::kToEnd, Read::kWhileContext}) {
    // Each mode gets a fresh Engine, so the hook and the attached flag of one round cannot affect
    // the next.
    FakeEngine engine(FakeEngine::Tcp{});
    // Shared with the Engine's threads, which outlive this iteration's locals.
    std::promise<void> release;
    auto attached = std::make_shared<std::atomic<bool>>(false);
    engine.exec_stream = [attached, exits = release.get_future().share()](const std::vector<std::string>&) {
      *attached = true;
      // The limit keeps the Engine's thread from waiting forever if the release never comes.
      exits.wait_for(std::chrono::seconds(10));
      return std::vector<std::string>{frame(1, "up\n")};
    };
    auto docker = client_for(engine, "1.45");
    auto [ctx, cancel] = with_cancel(background());
    // The order matters: the cancel must come only once the output is attached, or it would end an
    // earlier request instead. The pause then gives a read bound to the context time to end before
    // the command prints. The cancel function is copied by name because C++17 lambdas cannot
    // capture a structured binding directly.
    std::thread outside([&, cancel = cancel] {
      orbana::testing_support::eventually([&] { return attached->load(); });
      cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release.set_value();
    });
    auto out = docker->exec_in_container(ctx, "abc", {"sh", "-c", "serve"}, read);
    // The thread uses this round's locals by reference, and destroying it unjoined would terminate
    // the program, so it is joined before anything is checked.
    outside.join();
    if (read == Read::kToEnd) {
      EXPECT_TRUE(out && out->out == "up\n") << (out ? out->out : out.error().message());
    } else {
      EXPECT_TRUE(!out && out.error().kind() == ErrorKind::Cancelled) << (out ? out->out : out.error().message());
    }
  }
}

TEST(DockerClient, LogsPortsAndLifecycle) {
  FakeEngine engine;
  engine.logs_stream = frame(1, "a") + frame(2, "b") + frame(1, "c");
  engine.port_map = {{"3000/tcp", "49153"}, {"9229/tcp", ""}, {"abc/tcp", "x"}};
  auto docker = client_for(engine, "1.45");
  auto logs = docker->get_container_logs(background(), "c1");
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, "abc");
  auto ports = docker->get_container_ports(background(), "c1");
  ASSERT_TRUE(ports);
  // Port 9229 has no host port and is left out. Neither side of "abc/tcp" to "x" is a number, so
  // both read as 0 and give the entry 0 -> 0.
  EXPECT_EQ(*ports, (std::map<int, int>{{0, 0}, {3000, 49153}}));
  EXPECT_TRUE(docker->start_container(background(), "c1"));
  EXPECT_TRUE(docker->stop_container(background(), "c1", 5));
  EXPECT_TRUE(docker->remove_container(background(), "c1"));
  auto list = docker->list_containers(background(), false);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->is_array());
  // With a fixed version each call sends one request: logs, inspection, start, stop, removal,
  // list.
  const auto reqs = engine.requests();
  EXPECT_EQ(reqs[0].query, "stdout=1&stderr=1");
  EXPECT_EQ(reqs[3].path, "/containers/c1/stop");
  EXPECT_EQ(reqs[3].query, "t=5");
  EXPECT_EQ(reqs[4].method, "DELETE");
  // An empty query means neither force nor volume removal was asked for.
  EXPECT_EQ(reqs[4].query, "");

  // Set only now, so that the start above succeeds and this one gets an error status.
  engine.fail_start = true;
  auto st = docker->start_container(background(), "c1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Error response from daemon: cannot start");
}

TEST(DockerClient, MadeWithoutAnEngineButCallsFail) {
  testing_support::TempDir dir;
  // The socket's folder is new and empty, so nothing can be listening; making the client succeeds
  // because it does not connect.
  auto docker = DockerClient::make(DockerSettings::at("unix://" + dir.str() + "/absent.sock"));
  ASSERT_TRUE(docker) << docker.error().message();
  EXPECT_FALSE((*docker)->list_containers(background(), false));
}

TEST(DockerClient, RefusesSettingsItCannotUse) {
  testing_support::TempDir certs;
  struct Case {
    DockerSettings settings;
    std::string message;
  };
  // The folder is still empty when the cases run, so the first missing file, ca.pem, is the one
  // named. The cases hold a copy of these settings, and the changes further down do not reach
  // them.
  DockerSettings tls = DockerSettings::at("tcp://10.0.0.2:2376");
  tls.cert_path = certs.str();
  const std::vector<Case> cases = {
      {DockerSettings::at("localhost:2375"),
       "failed to create docker client: unable to parse docker host `localhost:2375`"},
      {DockerSettings::at("ssh://box"), "failed to create docker client: protocol not available: ssh"},
      {tls, "failed to create docker client: could not read TLS file " + certs.str() + "/ca.pem"},
  };
  for (const auto& c : cases) {
    auto docker = DockerClient::make(c.settings);
    ASSERT_FALSE(docker) << c.settings.host;
    EXPECT_EQ(docker.error().message(), c.message);
  }
  // The contents are no valid certificates: making the client requires the files to be readable,
  // not well formed.
  certs.write("ca.pem", "x");
  certs.write("cert.pem", "x");
  certs.write("key.pem", "x");
  tls.tls_verify = true;
  EXPECT_TRUE(DockerClient::make(tls));
}

// Only against a real Engine, when asked for.
TEST(DockerClient, RealEngineAnswersTheList) {
  if (!std::getenv("ORBANA_TEST_DOCKER")) GTEST_SKIP() << "set ORBANA_TEST_DOCKER=1 to use the local Engine";
  auto docker = DockerClient::from_env();
  ASSERT_TRUE(docker);
  auto list = (*docker)->list_containers(background(), true);
  ASSERT_TRUE(list) << list.error().message();
}

}  // namespace
}  // namespace orbana::sandbox
