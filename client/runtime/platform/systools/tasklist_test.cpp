// tasklist and taskkill over the emulated process list, as a Russian Windows prints them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/oem_text.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::platform {
namespace {

using machine_test::ProgramResult;
using machine_test::RunProgram;

// Checks the listing and ending of processes by running the installed tools against a small
// process table and comparing exit codes, output bytes and the rows left. SetUp links the tools
// and writes four processes, one for each way a process can react to being ended. Tests then go
// through Run, and Pids rereads the table to show what a kill changed. GoogleTest builds a new
// fixture for each test, so kills add up within a test but don't reach the next.
class TasklistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    // Just the first row sets memoryKb; the others are expected to list as 10240 KB. 4100 has
    // neither "close" nor "elevated", so it is the one that a plain taskkill removes.
    ASSERT_TRUE(WriteTable(root_.path() / "processes.json",
                           nlohmann::json::array({
                               {{"pid", 4100}, {"name", "clash-verge.exe"}, {"memoryKb", 123456}},
                               {{"pid", 4200}, {"name", "cfw.exe"}, {"close", "ignore"}},
                               {{"pid", 4300}, {"name", "openvpn.exe"}, {"close", "refuse"}},
                               {{"pid", 4400}, {"name", "tailscale.exe"}, {"elevated", true}},
                           })));
  }

  // Takes args by value because it puts argv[0] in front, and the callers' case tables are const.
  // The tool must already be installed, since the SystemTool result is dereferenced unchecked.
  ProgramResult Run(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), tool + ".exe");
    return RunProgram(*SystemTool(tool), args);
  }

  // PIDs in table order. An unreadable or non-array table gives an empty list, which fails against
  // the expected lists here, as none of them is empty.
  std::vector<int64_t> Pids() {
    Result<nlohmann::json> table = ReadTable(root_.path() / "processes.json");
    std::vector<int64_t> pids;
    if (table && table->is_array()) {
      for (const auto& row : *table) pids.push_back(row["pid"].get<int64_t>());
    }
    return pids;
  }

  machine_test::TempMachineRoot root_;
};

TEST_F(TasklistTest, CsvRowsAndFilters) {
  // Groups the digits of the memory column: 123456 prints as 123, this character, then 456.
  const std::string nbsp = "\u00a0";
  struct Case {
    std::vector<std::string> args;
    std::string out_utf8;
  };
  // PIDs 42 and 420 are both prefixes of 4200, so a filter matching by prefix would fail here. The
  // last case also names cfw.exe correctly and still finds nothing: a row must pass every filter
  // given.
  const Case cases[] = {
      {{"/FO", "CSV", "/NH"},
       "\"clash-verge.exe\",\"4100\",\"Console\",\"1\",\"123" + nbsp +
           "456 КБ\"\r\n"
           "\"cfw.exe\",\"4200\",\"Console\",\"1\",\"10" +
           nbsp +
           "240 КБ\"\r\n"
           "\"openvpn.exe\",\"4300\",\"Console\",\"1\",\"10" +
           nbsp +
           "240 КБ\"\r\n"
           "\"tailscale.exe\",\"4400\",\"Console\",\"1\",\"10" +
           nbsp + "240 КБ\"\r\n"},
      {{"/FI", "PID eq 4200", "/FO", "CSV", "/NH"},
       "\"cfw.exe\",\"4200\",\"Console\",\"1\",\"10" + nbsp + "240 КБ\"\r\n"},
      {{"/fi", "imagename eq CFW.EXE", "/fo", "csv"},
       "\"Имя образа\",\"PID\",\"Имя сессии\",\"№ сеанса\",\"Память\"\r\n"
       "\"cfw.exe\",\"4200\",\"Console\",\"1\",\"10" +
           nbsp + "240 КБ\"\r\n"},
      // No match: the Russian notice, with no "INFO:" in it, and exit code 0.
      {{"/FI", "PID eq 42", "/FO", "CSV", "/NH"},
       "ИНФОРМАЦИЯ: Задачи, отвечающие заданным критериям, отсутствуют.\r\n"},
      {{"/FI", "PID eq 420", "/FI", "IMAGENAME eq cfw.exe", "/FO", "CSV", "/NH"},
       "ИНФОРМАЦИЯ: Задачи, отвечающие заданным критериям, отсутствуют.\r\n"},
  };
  for (const Case& c : cases) {
    ProgramResult result = Run("tasklist", c.args);
    EXPECT_EQ(result.exit_code, 0) << c.args.size() << ": " << result.err;
    // Expected text is kept in UTF-8 and encoded here, because the tool writes OEM bytes; the
    // failure message shows the readable form.
    EXPECT_EQ(result.out, EncodeOem(c.out_utf8)) << c.out_utf8;
  }
  // "КБ" as code page 866 bytes.
  EXPECT_NE(Run("tasklist", {"/FO", "CSV"}).out.find("\x8a\x81"), std::string::npos);
}

TEST_F(TasklistTest, BadArgumentsFail) {
  // In turn: an unsupported format, operator and filter field, an unknown switch, and a filter
  // with no value.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"/FO", "XML"}, {"/FI", "PID gt 1"}, {"/FI", "SESSION eq 1"}, {"/X"}, {"/FI"}}) {
    ProgramResult result = Run("tasklist", args);
    EXPECT_EQ(result.exit_code, 1) << args.front();
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST_F(TasklistTest, TaskkillFollowsEachProcessBehaviour) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // PIDs still in the table after this case, including the effect of the cases before it.
    std::vector<int64_t> left;
  };
  // Order matters, as the cases share one table. 4200 survives the plain request and goes only
  // with /F, together with 4300. The /IM case ends with 1, not the 128 of an absent PID, so the
  // name was matched despite its case and the kill was refused.
  const Case cases[] = {
      // A process that ignores the close request is told, and stays.
      {{"/PID", "4200"}, 0, {4100, 4200, 4300, 4400}},
      // A console program refuses anything but /F.
      {{"/PID", "4300"}, 1, {4100, 4200, 4300, 4400}},
      {{"/PID", "999"}, 128, {4100, 4200, 4300, 4400}},
      // An elevated process may not be ended by the caller, not even by force.
      {{"/F", "/PID", "4400"}, 1, {4100, 4200, 4300, 4400}},
      {{"/PID", "4100"}, 0, {4200, 4300, 4400}},
      {{"/F", "/PID", "4200", "/PID", "4300"}, 0, {4400}},
      {{"/F", "/IM", "TAILSCALE.EXE"}, 1, {4400}},
      {{"/PID", "x"}, 1, {4400}},
  };
  for (const Case& c : cases) {
    ProgramResult result = Run("taskkill", c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back() << ": " << result.err;
    EXPECT_EQ(Pids(), c.left) << c.args.back();
  }
}

TEST_F(TasklistTest, TaskkillMessagesAreRussian) {
  ProgramResult closed = Run("taskkill", {"/PID", "4100"});
  EXPECT_EQ(closed.out,
            EncodeOem("УСПЕШНО: Сигнал завершения отправлен процессу с идентификатором 4100.\r\n"));
  ProgramResult forced = Run("taskkill", {"/F", "/PID", "4200"});
  EXPECT_EQ(forced.out, EncodeOem("УСПЕШНО: Процесс с идентификатором 4200 был завершен.\r\n"));
  // Repeats the previous command on purpose: the forced kill removed row 4200, so the same PID is
  // now reported as not found, on standard error.
  ProgramResult missing = Run("taskkill", {"/F", "/PID", "4200"});
  EXPECT_EQ(missing.err, EncodeOem("ОШИБКА: Процесс \"4200\" не найден.\r\n"));
  ProgramResult denied = Run("taskkill", {"/F", "/PID", "4400"});
  EXPECT_EQ(denied.err, EncodeOem("ОШИБКА: Не удается завершить процесс с идентификатором 4400.\r\n"
                                  "Причина: Отказано в доступе.\r\n"));
}

}  // namespace
}  // namespace vantora::platform
