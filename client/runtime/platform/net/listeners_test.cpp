#include "client/runtime/platform/net/listeners.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "client/runtime/platform/net/tcp.h"

namespace vantora::platform::net {
namespace {

// A child process that keeps this process's descriptors, or closes them all but its ready pipe,
// and then waits to be killed.
class HeldChild {
 public:
  explicit HeldChild(bool keep) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!keep) {
        if (ready[1] > 3) ::close_range(3, ready[1] - 1, 0);
        ::close_range(ready[1] + 1, UINT_MAX, 0);
      }
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) pid_ = -1;
    ::close(ready[0]);
  }
  ~HeldChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessId pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A thread of this process that lives until the end of its scope.
class HeldThread {
 public:
  HeldThread() {
    std::promise<ProcessId> id;
    std::future<ProcessId> started = id.get_future();
    thread_ = std::thread([this, id = std::move(id)]() mutable {
      id.set_value(static_cast<ProcessId>(::gettid()));
      released_.wait();
    });
    id_ = started.get();
  }
  ~HeldThread() {
    release_.set_value();
    thread_.join();
  }
  ProcessId id() const { return id_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
  ProcessId id_ = 0;
};

std::vector<ProcessId> OwnersOn(const std::vector<ListeningSocket>& sockets, int port) {
  std::vector<ProcessId> owners;
  for (const ListeningSocket& s : sockets) {
    if (s.port == port) owners.insert(owners.end(), s.owners.begin(), s.owners.end());
  }
  std::sort(owners.begin(), owners.end());
  return owners;
}

// Looking for one holder finds exactly what the walk over every process finds for that process:
// the process itself, a child sharing the socket, a child that closed it, and no process at all;
// a thread's id is no process's, though /proc answers it with its process's descriptors.
TEST(ListenersTest, OneHolderIsFoundAsTheWalkOverEveryProcessFindsIt) {
  Result<Listener> listener = ListenLoopback();
  ASSERT_TRUE(listener) << listener.error().Text();
  const int port = listener->port;
  HeldChild sharing(/*keep=*/true);
  HeldChild closed(/*keep=*/false);
  ASSERT_GT(sharing.pid(), 0);
  ASSERT_GT(closed.pid(), 0);

  HeldThread thread;
  const ProcessId self = ::getpid();
  std::vector<ProcessId> all = {self, sharing.pid()};
  std::sort(all.begin(), all.end());
  ASSERT_EQ(OwnersOn(ListeningTcpSockets(port), port), all);

  struct Case {
    const char* name;
    ProcessId holder;
    std::vector<ProcessId> owners;
  };
  const Case cases[] = {
      {"this process", self, {self}},
      {"a child sharing the socket", sharing.pid(), {sharing.pid()}},
      {"a child that closed it", closed.pid(), {}},
      {"a thread of this process", thread.id(), {}},
      {"no process", 0, {}},
  };
  for (const Case& c : cases) {
    const std::vector<ListeningSocket> found = ListeningTcpSocketsHeldBy(port, c.holder);
    ASSERT_EQ(std::count_if(found.begin(), found.end(),
                            [&](const ListeningSocket& s) { return s.port == port; }),
              1)
        << c.name;
    EXPECT_EQ(OwnersOn(found, port), c.owners) << c.name;
  }
}

}  // namespace
}  // namespace vantora::platform::net
