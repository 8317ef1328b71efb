/*
 * Tests the lookup of the processes that hold a TCP port and the killing of such a process. The
 * parser test works on fixed netstat text, while the others start real children through spawn().
 * The live test reserves a port, lets a child listen on it, connects to it, and then looks up the
 * owner before and after the kill.
 */
#include "platform/port_owners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.h"

namespace orbana::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetstatParser, AppliesTheLineRule) {
  const std::string text =
      "  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    [::]:3000              [::]:0                 LISTENING       4242\r\n"
      "  TCP    127.0.0.1:3000         127.0.0.1:51000        ESTABLISHED     4243\r\n"
      "  TCP    127.0.0.1:51000        127.0.0.1:3000         ESTABLISHED     777\r\n"   // a client of the port
      "  TCP    0.0.0.0:30000          0.0.0.0:0              LISTENING       888\r\n"   // another port
      "  TCP    127.0.0.1:3000         0.0.0.0:0              TIME_WAIT       0\r\n"
      "  TCP    127.0.0.1:3000         0.0.0.0:0              LISTENING       100\r\n"   // ourselves
      "  UDP    0.0.0.0:3000           *:*                                    999\r\n"   // four fields
      "garbage\n";
  // 4242 listens on IPv4 and IPv6 but is reported once. 4243 counts because its local port is
  // 3000, whereas 777 has 3000 only as the remote port. The TIME_WAIT row with PID 0 yields
  // nothing.
  EXPECT_THAT(parse_netstat_owners(text, 3000, "100"), ElementsAre("4242", "4243"));
  EXPECT_THAT(parse_netstat_owners("", 3000, "100"), IsEmpty());
}

TEST(PortOwners, FindsTheListenerButNotItsClientsOrUs) {
  // The listener is a child process; we hold a client connection to it.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname then stores it in addr,
  // which the connect below reuses.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(probe);

  ProcessSpec launch;
  launch.program = "python3";
  launch.args = {"-c",
               "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1'," + std::to_string(port) +
                   "))\ns.listen()\nprint('ready',flush=True)\nc,_=s.accept()\ntime.sleep(60)\n"};
  launch.pipe_stdout = true;
  auto child = spawn(launch);
  ASSERT_TRUE(child) << child.error().message();
  UniqueFd out = child->take_stdout();
  char buf[16];
  // Blocks until the child prints "ready" after listen(); connecting earlier could be refused. A
  // child that fails first gives end of file, so read returns 0.
  ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto owners = port_owners(port);
  ASSERT_TRUE(owners) << owners.error().message();
  EXPECT_THAT(*owners, ElementsAre(child->pid()));

  ASSERT_TRUE(kill_pid_tree(child->pid()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  ::close(client);

  auto none = port_owners(port);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_not_found(none.error()));
}

TEST(PortOwners, KillOfAGoneProcessFailsLikeTaskkill) {
  ProcessSpec launch;
  launch.program = "true";
  auto child = spawn(launch);
  ASSERT_TRUE(child);
  // Copied now, since pid() gives -1 once the Process is emptied.
  const pid_t pid = child->pid();
  child->wait();
  *child = Process();  // reaped
  // After wait() alone a zombie would still hold the PID; the assignment above reaps it.
  auto st = kill_pid_tree(pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ERROR: The process \"" + std::to_string(pid) + "\" not found.");
}

}  // namespace
}  // namespace orbana::platform
