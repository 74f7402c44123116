// Test-only stand-in for the protected child: records what it was started with — the number of
// environment variables, the descriptors it holds beyond the standard streams, and its last
// argument (the inherited parent handle) — in the file named by its first argument, then exits.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
  std::FILE* out = std::fopen(argv[1], "wx");
  if (out == nullptr) return 4;
  std::fprintf(out, "%zu\n%s\n%s\n", variables, fds.c_str(), argv[argc - 1]);
  return std::fclose(out) == 0 ? 0 : 5;
}
