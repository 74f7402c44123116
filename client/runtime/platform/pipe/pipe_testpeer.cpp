// A pipe server in its own process for the integration tests.
//   vantora_pipe_testpeer hold  <name> <uid> <gid> <sddl or ->
//   vantora_pipe_testpeer serve <name> <uid> <gid> <sddl or ->
// Drops to uid/gid when they differ from its own, creates the first instance of <name> and
// prints "ready <pid>". "serve" then accepts one client, prints "accepted" and reads until the
// client has gone, printing "received <bytes> <text>" (or "accept <code>" when accept failed).
// Either mode then waits for its standard input to close; closing it also ends a pending accept.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/pipe/pipe_server.h"

namespace {

using vantora::Context;
using vantora::platform::CreatePipeInstance;
using vantora::platform::PipeInstanceOptions;

void Say(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
}

unsigned Code(const vantora::Error& err) { return err.WinCode().value_or(0); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string mode = argv[1];
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[4], nullptr, 10));
  if (uid != geteuid()) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 125;
  }
  PipeInstanceOptions options;
  options.first_instance = true;
  if (std::string(argv[5]) != "-") options.security = argv[5];
  auto instance = CreatePipeInstance(argv[2], options);
  if (!instance) {
    Say("error " + std::to_string(Code(instance.error())) + " " + instance.error().Text());
    return 1;
  }
  auto scope = vantora::WithCancel(Context::Background());
  std::jthread stdin_watch([&] {
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    scope.cancel.Cancel();
  });
  Say("ready " + std::to_string(getpid()));
  if (mode == "serve") {
    if (auto accepted = instance->Accept(scope.ctx); !accepted) {
      Say("accept " + std::to_string(Code(accepted.error())));
    } else {
      Say("accepted");
      std::string received;
      char buf[256];
      while (auto n = instance->Read(scope.ctx, buf)) received.append(buf, *n);
      Say("received " + std::to_string(received.size()) + " " + received);
    }
  }
  scope.ctx.Wait();
  return 0;
}
