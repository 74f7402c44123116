// A stand-in for `vantora-core --request <method>` in the transport tests. Its script is
// fake-core.json in the folder of the token file named by VANTORA_HOST_TOKEN_FILE (the only
// path the transport gives a child): {"<method>": [reply, ...]}, where the n-th call of a method
// takes the n-th reply (the last one repeats). A reply is {"stdout": text, "stdout_hex": bytes,
// "exit": code, "sleep_ms": ms, "wait_for": method}. Every call appends one line to calls.jsonl
// beside the script: {"argv", "env", "stdin", "pid", "start_ms"}, and one to ends.jsonl when it
// has printed its reply: {"method", "pid", "end_ms"}. With "wait_for" the call prints its reply
// only once a call of that method has started; when none starts within 30 s it exits with 9
// and prints nothing. Started as `--host` (a private host), it records its call in the token
// file's folder and then waits, serving nothing, until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int CallsSoFar(const std::filesystem::path& calls, const std::string& method) {
  std::ifstream in(calls);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    json record = json::parse(line, nullptr, false);
    if (!record.is_discarded() && record["argv"].size() > 2 && record["argv"][2] == method) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t start = NowMs();
  const char* token = std::getenv("VANTORA_HOST_TOKEN_FILE");
  if (token == nullptr) return 3;
  std::filesystem::path dir = std::filesystem::path(token).parent_path();
  std::string method = argc > 2 ? argv[2] : "";
  if (argc == 2 && std::string(argv[1]) == "--host") {
    json record = {{"argv", {argv[0], argv[1]}}, {"pid", getpid()}, {"start_ms", start}};
    std::ofstream(dir / "calls.jsonl", std::ios::app) << record.dump() << "\n";
    for (;;) pause();
  }

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());

  json script = json::object();
  std::ifstream script_in(dir / "fake-core.json");
  if (script_in) script = json::parse(script_in, nullptr, false);
  json reply = json{{"stdout", R"({"ok":true})"}};
  if (script.is_object() && script.contains(method) && script[method].is_array() &&
      !script[method].empty()) {
    int index = CallsSoFar(dir / "calls.jsonl", method);
    const json& replies = script[method];
    reply = replies[std::min<size_t>(index, replies.size() - 1)];
  }

  json record;
  record["argv"] = json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    record["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  record["stdin"] = input;
  record["pid"] = getpid();
  record["start_ms"] = start;
  {
    // Written before any sleep, so a test sees a call that is still running.
    std::ofstream(dir / "calls.jsonl", std::ios::app) << record.dump() << "\n";
  }

  if (reply.contains("wait_for")) {
    // Another process's start can only be polled for; the limit keeps a test whose awaited
    // call never comes from hanging.
    const std::string awaited = reply["wait_for"].get<std::string>();
    const int64_t limit = NowMs() + 30000;
    while (CallsSoFar(dir / "calls.jsonl", awaited) == 0) {
      if (NowMs() > limit) return 9;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (reply.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reply["sleep_ms"].get<int>()));
  }
  std::string out = reply.contains("stdout_hex") ? FromHex(reply["stdout_hex"].get<std::string>())
                                                 : reply.value("stdout", std::string());
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  {
    json done = {{"method", method}, {"pid", getpid()}, {"end_ms", NowMs()}};
    std::ofstream(dir / "ends.jsonl", std::ios::app) << done.dump() << "\n";
  }
  return reply.value("exit", 0);
}
