/*
 * Checks the socket hand-over and the readiness datagrams through the real process environment,
 * which both tests change, so they must not run at the same time in one process. The hand-over
 * test covers what is ignored or refused, without passing a real listener; the other binds a
 * socket of its own and plays the manager.
 */
#include "pkg/base/service_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace kv {
namespace {

void SetHandOver(const std::string& pid, const std::string& count) {
  setenv("LISTEN_PID", pid.c_str(), 1);
  setenv("LISTEN_FDS", count.c_str(), 1);
  setenv("LISTEN_FDNAMES", "web", 1);
}

bool HandOverGone() {
  return getenv("LISTEN_PID") == nullptr && getenv("LISTEN_FDS") == nullptr &&
         getenv("LISTEN_FDNAMES") == nullptr;
}

TEST(PassedListener, OnlyAHandOverToThisProcessOfOneSocketIsTakenAndTheVariablesGoEitherWay) {
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string pid, count;
    bool fails;
  };
  // Meant for the process that started this one, none, or not a count: nothing is taken (fd 3 is
  // not this process's to touch). More than one socket: a failure.
  for (const Case& c : {Case{std::to_string(getppid()), "1", false}, Case{self, "0", false},
                        Case{self, "one", false}, Case{"", "1", false}, Case{self, "2", true}}) {
    SCOPED_TRACE(c.pid + " " + c.count);
    // Set anew for each case, since the call under test erases the variables.
    SetHandOver(c.pid, c.count);
    Result<PassedListener> taken = TakePassedListener();
    EXPECT_EQ(!taken.ok(), c.fails);
    if (taken.ok()) {
      EXPECT_FALSE(taken->fd.valid());
    }
    EXPECT_TRUE(HandOverGone());
  }
  Result<PassedListener> none = TakePassedListener();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->fd.valid());
}

TEST(Notify, AStateReachesTheSocketNamedAndNothingHappensWithoutOne) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1").ok());

  const UniqueFd manager(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(manager.valid());
  const std::string name = "kv-notify-test-" + std::to_string(getpid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size());  // an abstract name: sun_path[0] stays 0
  // The size counts the leading zero byte and the name, just as NotifyServiceManager counts '@'
  // and the name; another size would be another abstract address.
  ASSERT_EQ(bind(manager.get(), reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=serving").ok());
  char got[64] = {};
  // READY=1 is 7 bytes, the line break 1 and STATUS=serving 14, which makes 22. MSG_DONTWAIT lets
  // a missing datagram fail the test instead of blocking it.
  EXPECT_EQ(recv(manager.get(), got, sizeof got, MSG_DONTWAIT), 22);
  EXPECT_STREQ(got, "READY=1\nSTATUS=serving");

  setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_FALSE(NotifyServiceManager("READY=1").ok());
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace kv
