// A host in miniature for the kill-on-close test: joins the kill-on-close job, starts the xray
// core of the given engines folder with an HTTP proxy on the given port, prints the core's pid
// and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/platform/process/kill_on_close_job.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (!vantora::platform::JoinNewKillOnCloseJob(false)) return 3;
  auto process = vantora::engine::LocateEngine(argv[1], "xray", argv[2]);
  if (!process) return 4;
  std::string config = R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                       std::string(argv[3]) +
                       R"(,"protocol":"http"}],"outbounds":[{"protocol":"freedom"}]})";
  vantora::Context ctx = vantora::Context::Background();
  if (!(*process)->Start(ctx, {"xray", config})) return 5;
  std::printf("%d\n", (*process)->State().PID);
  std::fflush(stdout);
  for (;;) pause();
}
