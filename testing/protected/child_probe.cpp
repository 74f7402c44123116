// Test-only stand-in for the protected child: records what it was started with — the number of
// environment variables, the descriptors it holds beyond the standard streams once it has its
// arguments, its last argument (the inherited parent handle), and its command line as every
// account reads it in /proc (NUL bytes as spaces) — in the file named by its first argument, then
// exits. Its arguments come through the process port, as the core image's do.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/runtime/platform/process/program_arguments.h"

extern char** environ;

int main(int argc, char** argv) {
  vantora::Result<std::vector<std::string>> args =
      vantora::platform::ProgramArguments(argc, argv);
  if (!args || args->size() < 2) return 2;
  size_t variables = 0;
  for (char** e = environ; *e != nullptr; ++e) ++variables;
  std::string fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(name.c_str());
    if (fd > 2 && fd != own) fds += name + " ";
  }
  closedir(dir);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string readable((std::istreambuf_iterator<char>(cmdline)), {});
  std::replace(readable.begin(), readable.end(), '\0', ' ');
  std::FILE* out = std::fopen((*args)[1].c_str(), "wx");
  if (out == nullptr) return 4;
  std::fprintf(out, "%zu\n%s\n%s\n%s\n", variables, fds.c_str(), args->back().c_str(),
               readable.c_str());
  return std::fclose(out) == 0 ? 0 : 5;
}
