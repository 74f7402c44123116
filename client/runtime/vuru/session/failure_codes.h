// Failure codes of the VPN session and their Russian user messages: the rules that turn any
// error into a code, the message catalogue, and the code rules of the tunnel probe steps.
// Everything here is pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/errors/error.h"

namespace vantora::vuru {

// The code of a failure because another program's filter outranks the crash guard.
inline constexpr std::string_view kCompetingFilterCode = "vuru_protection_competing_filter";

// The message of every code the catalogue lacks (clock_skew:<n>m and connect_failed among them).
inline constexpr std::string_view kDefaultFailureMessage =
    "Не удалось подключиться. Попробуйте ещё раз.";

// A user-facing failure: its code (also its error text), the catalogue message of that code and
// the error that caused it. Once made it travels unchanged: newConnectFailureAt finds it again in
// any chain that wraps its ToError().
struct ConnectFailure {
  std::string Code;
  std::string Message;
  Error Cause;

  // The failure as an Error whose text is Code and whose chain holds Cause.
  Error ToError() const;
  // The first ConnectFailure in the chain of `err`, or nothing.
  static std::optional<ConnectFailure> From(const Error& err);
};

// A failed probe step: text `code`, `cause` kept in the chain. The code is decided once, where
// the step failed, and kept as the error travels up (ProbeFailureCode finds it first).
Error probeFailure(std::string code, const Error& cause);

// Any other failure that names its own code apart from its text: the code is what
// VuruFailureCode() reports for it (it may be empty); the text is what logs and replies show.
Error FailureCodeCarrier(std::string failure_code, std::string text, const Error& cause);

// The code of the first failure-code carrier in the chain (a probeFailure counts as one), or
// nothing when the chain holds none.
std::optional<std::string> VuruFailureCode(const Error& err);

// The socket step that establishes a connection, as the probes report it ("dial: <cause>"); the
// probe rules treat a failure under it as a TCP failure.
inline constexpr std::string_view kDialOperation = "net_dial";
Error DialError(const Error& cause);

// The failure for `err` at the connect stage `stage` (empty when none is named): the
// ConnectFailure already in its chain, else a new one; nothing for no error.
std::optional<ConnectFailure> newConnectFailureAt(const std::optional<Error>& err,
                                                  std::string_view stage);
// newConnectFailureAt with no stage.
std::optional<ConnectFailure> newConnectFailure(const std::optional<Error>& err);

// The failure code of `err` at `stage`; "connect_failed" for no error.
std::string connectFailureCodeAt(const std::optional<Error>& err, std::string_view stage);

// The Russian message of `code`: an exact lookup, else kDefaultFailureMessage.
std::string_view connectFailureMessage(std::string_view code);

// The code of a failed probe step at `stage`; empty for no error.
std::string ProbeFailureCode(std::string_view stage, const std::optional<Error>& err);

}  // namespace vantora::vuru
