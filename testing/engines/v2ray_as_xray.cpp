// Runs Debian's v2ray with the command line Xray takes. v2ray's flag parser stops at the first
// argument that is not a flag, so Xray's leading "run" is dropped; everything else, the
// environment included, passes through unchanged. A compiled program rather than a script, so
// the runner hashes and executes it like any core.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(VANTORA_V2RAY_PATH));
  int first = (argc > 1 && std::strcmp(argv[1], "run") == 0) ? 2 : 1;
  for (int i = first; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(VANTORA_V2RAY_PATH, args.data());
  std::perror("exec v2ray");
  return 127;
}
