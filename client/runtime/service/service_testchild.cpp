// A stand-in for "vantora-core --service-host" in the service tests. Like the host it writes the
// token file named by VANTORA_HOST_TOKEN_FILE, reads its standard input as the control channel
// and stops at its end. Beside the token it leaves what the tests check: child.pid, child.env
// (its arguments and VANTORA_PIPE_USER_SID) and child-stdin.bin (every byte it received); for
// each byte it prints "testchild received 0x.." to its standard output.
// VANTORA_TESTCHILD_MODE:
//   (unset)      as above; exits 0 VANTORA_TESTCHILD_STOP_DELAY_MS after its input ends
//   ignore-stdin never reads its input and never exits by itself
//   exit-now     exits at once with VANTORA_TESTCHILD_EXIT (default 0)
//   panic        prints a fatal trace to standard error, then waits to be killed
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void Append(const std::filesystem::path& path, const char* data, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(data, static_cast<std::streamsize>(n));
}

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path token = Env("VANTORA_HOST_TOKEN_FILE");
  if (token.empty() || !token.is_absolute()) return 1;
  const std::filesystem::path dir = token.parent_path();
  {
    std::ofstream out(dir / "child.pid");
    out << getpid() << "\n";
  }
  {
    std::ofstream out(dir / "child.env");
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    out << "VANTORA_PIPE_USER_SID=" << Env("VANTORA_PIPE_USER_SID") << "\n";
  }
  {
    std::ofstream out(token);
    out << std::string(64, 'a') << "\n";
  }
  const std::string mode = Env("VANTORA_TESTCHILD_MODE");
  if (mode == "ignore-stdin") WaitForever();
  if (mode == "exit-now") return std::atoi(Env("VANTORA_TESTCHILD_EXIT").c_str());
  if (mode == "panic") {
    std::fprintf(stderr,
                 "host starting\n"
                 "panic: session 123e4567-e89b-12d3-a456-426614174000 lost\n"
                 "\n"
                 "goroutine 1 [running]:\n"
                 "runtime.throw()\n"
                 "\t/usr/lib/go/src/runtime/panic.go:1077 +0x5c\n"
                 "main.runHost()\n"
                 "\t/src/cmd/main.go:42 +0x1d\n"
                 "goroutine 7 [select]:\n"
                 "main.watch()\n");
    std::fflush(stderr);
    WaitForever();
  }
  char buf[64];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    Append(dir / "child-stdin.bin", buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      std::printf("testchild received 0x%02x\n", static_cast<unsigned char>(buf[i]));
    }
    std::fflush(stdout);
  }
  const long delay = std::atol(Env("VANTORA_TESTCHILD_STOP_DELAY_MS").c_str());
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::filesystem::remove(token);
  return 0;
}
