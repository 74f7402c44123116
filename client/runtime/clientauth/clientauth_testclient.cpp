// A control pipe client for the identity check tests: opens the pipe (checking that the server
// is the given root program), sends one line and prints "reply <text>" with what came back
// before the server closed, or "closed" when nothing came back; "open <code>" when the pipe
// could not be opened.
//   vantora_clientauth_testclient <pipe name> <server program>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/pipe/pipe_client.h"

int main(int argc, char** argv) {
  using namespace vantora::platform;
  if (argc != 3) return 2;
  auto client = OpenPipe(argv[1], PipeServerCheck::LocalSystem(ImageAt(argv[2])));
  if (!client) {
    std::printf("open %u\n", client.error().WinCode().value_or(0));
    return 1;
  }
  const vantora::Context ctx = vantora::Context::Background();
  // The server may answer and close before this line is written: what it sent is still read.
  (void)client->Write(ctx, "hello\n");
  std::string reply;
  char buf[256];
  while (auto n = client->Read(ctx, buf)) reply.append(buf, *n);
  if (reply.empty()) {
    std::printf("closed\n");
  } else {
    std::printf("reply %s\n", reply.c_str());
  }
  return 0;
}
