// One run of the core program for the console: a child started with exact arguments and
// environment, its standard input written and closed, its standard output read under a cap, its
// standard error drained and discarded, all within a budget. The child is killed on every way
// out of the run, after a success too.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <chrono>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "ui/console/console_task.h"

namespace vantora::ui::console {

struct CoreChildRun {
  QString program;
  QStringList arguments;
  QProcessEnvironment environment;
  // Written in full and then closed; nothing: standard input is closed at once.
  std::optional<QByteArray> input;
  qint64 output_cap = 0;            // more bytes than this fail with `over_cap`
  ConsoleError over_cap;            // the failure for output above the cap
  std::chrono::milliseconds budget{0};
  ConsoleError out_of_budget;       // the failure when the budget runs out
  ConsoleError start_failed;        // the failure when the child cannot be started
  ConsoleError broken;              // the failure when its pipes break while it runs
};

struct CoreChildResult {
  int exit_code = -1;  // -1 when the child was ended by a signal
  QByteArray output;
};

// An environment built from nothing: only the UI's variables named in `kept` (those it has) and
// the emulated machine, which a Windows child has implicitly and so must see the same.
QProcessEnvironment CleanChildEnvironment(std::initializer_list<const char*> kept);

// Starts the child at once; the task completes on the UI thread.
Task<CoreChildResult> RunCoreChild(CoreChildRun run, const ConsoleClock& clock);

// What a child printed as a JSON value: strict UTF-8, then one strict JSON document (no repeated
// keys, bounded depth). Nothing when either test fails.
std::optional<nlohmann::json> DecodeStrictJson(const QByteArray& output);

}  // namespace vantora::ui::console
