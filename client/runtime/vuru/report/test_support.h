// Test helpers of the support report's tests: whole files, and Debian's unzip run on an archive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/platform/process/run_bounded.h"

namespace vantora::vuru::testing {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs /usr/bin/unzip with `args`: its standard output (a failure fails the test).
inline std::string Unzip(const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.exe = "/usr/bin/unzip";
  o.argv = {"unzip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  Result<platform::BoundedRun> run =
      platform::RunBounded(Context::Background(), o, std::chrono::seconds(120));
  EXPECT_TRUE(run) << run.error().Text();
  if (!run) return {};
  EXPECT_EQ(run->exit.exit_code, 0) << run->stdout_text << run->stderr_text;
  return run->stdout_text;
}

// The entry names of an archive in archive order, as unzip lists them.
inline std::vector<std::string> ZipEntries(const std::filesystem::path& zip) {
  std::vector<std::string> names;
  std::istringstream in(Unzip({"-Z1", zip.string()}));
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

}  // namespace vantora::vuru::testing
