// Test-only image runner: what the emulated machine starts for a Windows image (the installer).
// The image's section holds the instructions a test wrote into it, one "key=value" a line:
//   record=<path>   where to write how the installer was started (arguments, one a line, a
//                   blank line, then the environment, one entry a line)
//   install=<path>  the install folder whose build-manifest.json the installer rewrites
//   version=<ver>   the version it installs (nothing is rewritten without one)
//   exit=<n>        its exit code (0 when absent)
//   hold=<path>     before it ends, waits for a shared lock on that file: a test that holds the
//                   exclusive lock keeps the installer running until it lets go (or ends)
// Invoked as: image-runner <image> <installer arguments...>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::map<std::string, std::string> Instructions(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::map<std::string, std::string> out;
  std::istringstream lines(bytes.str());
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = line.substr(0, eq);
    if (key == "record" || key == "install" || key == "version" || key == "exit" || key == "hold") {
      out[key] = line.substr(eq + 1);
    }
  }
  return out;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::map<std::string, std::string> what = Instructions(argv[1]);
  if (what.count("record") != 0) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    text += "\n";
    for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
    if (!WriteWhole(what["record"], text)) return 2;
  }
  if (what.count("install") != 0 && what.count("version") != 0) {
    const std::string manifest =
        "{\"version\":\"" + what["version"] +
        "\",\"platform\":\"windows\",\"arch\":\"x64\",\"channel\":\"vuru\"}";
    if (!WriteWhole(what["install"] + "/build-manifest.json", manifest)) return 2;
  }
  if (what.count("hold") != 0) {
    const int fd = ::open(what["hold"].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) return 2;
    ::close(fd);
  }
  return what.count("exit") != 0 ? std::stoi(what["exit"]) : 0;
}
