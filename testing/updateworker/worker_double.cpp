// Test-only stand-in for the elevated update worker. Started as vn-update.exe in the staging
// folder, it writes "<its own path>.record": its arguments, one a line, a blank line, then its
// environment, one entry a line, and ends with 0. The record is written under a temporary name
// and renamed, so a reader sees all of it or nothing.
#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const std::string record = std::string(argv[0]) + ".record";
  const std::string temp = record + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out << "\n";
    for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
    if (!out) return 2;
  }
  return std::rename(temp.c_str(), record.c_str()) == 0 ? 0 : 2;
}
