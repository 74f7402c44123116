// Guarded calls of function values across subsystem boundaries, at task roots and in connection
// handlers: an absent function or an exception that unwinds out of it never reaches the caller.
// Caught faults go to the fault reporter the program installs (logging's, at start).
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "client/runtime/internal/errors/error.h"

namespace vantora {

// Reports the exception a guard caught (std::current_exception()) under the short name of the
// guarded routine; decides itself which caught values are worth a report. Must not throw.
using FaultReporter = void (*)(const std::exception_ptr& caught, std::string_view area) noexcept;

// Installs the process-wide reporter (logging::InstallFaultReporter at program start); nullptr
// removes it. Without one, a fault still becomes the caller's code but is not reported.
void SetFaultReporter(FaultReporter reporter) noexcept;

namespace guard_internal {

template <class T>
struct IsNullable : std::false_type {};
template <class Sig>
struct IsNullable<std::function<Sig>> : std::true_type {};
#ifdef __cpp_lib_move_only_function
template <class Sig>
struct IsNullable<std::move_only_function<Sig>> : std::true_type {};
#endif

template <class F>
bool IsAbsent(const F& fn) {
  using D = std::remove_cvref_t<F>;
  if constexpr (IsNullable<D>::value || std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
    return !fn;
  } else {
    return false;
  }
}

// Result<T> and std::expected<T, Error> pass through as Result<T>; void becomes Status; any
// other value type R becomes Result<R>.
template <class R>
struct Outcome {
  using type = Result<R>;
};
template <>
struct Outcome<void> {
  using type = Status;
};
template <class T>
struct Outcome<Result<T>> {
  using type = Result<T>;
};
template <class T>
struct Outcome<std::expected<T, Error>> {
  using type = Result<T>;
};

// Reports the exception being handled through the installed reporter under `area`.
void ReportCurrentException(std::string_view area) noexcept;

}  // namespace guard_internal

// Calls fn(args...). When fn is an empty std::function (or a null pointer) returns
// Error(unconfirmed_code) without a report; when anything is thrown out of it, hands the fault
// to the installed reporter under `area` (logging's prints run-time faults only) and returns
// Error(unconfirmed_code). Otherwise returns fn's own result: a Result/Status as it is, any other
// value wrapped in a Result, void as an ok Status. Mapping fn's own errors is up to the caller.
template <class F, class... Args>
auto GuardedCall(std::string_view area, std::string_view unconfirmed_code, F&& fn, Args&&... args)
    -> typename guard_internal::Outcome<std::invoke_result_t<F&, Args&&...>>::type {
  using R = std::invoke_result_t<F&, Args&&...>;
  using Out = typename guard_internal::Outcome<R>::type;
  if (guard_internal::IsAbsent(fn)) return Out(Error(unconfirmed_code));
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn, std::forward<Args>(args)...);
      return OkStatus();
    } else {
      return Out(std::invoke(fn, std::forward<Args>(args)...));
    }
  } catch (...) {
    guard_internal::ReportCurrentException(area);
    return Out(Error(unconfirmed_code));
  }
}

// What a guarded connection handler produced: its reply (std::monostate for a void handler),
// or nothing, meaning the connection is closed without a reply.
template <class R>
using HandlerOutcome = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

// Runs a request handler. An absent handler, or any exception out of it (handed to the
// reporter under `area`), gives std::nullopt: the caller closes that connection without
// writing a reply and goes on serving others.
template <class F, class... Args>
auto GuardConnectionHandler(std::string_view area, F&& fn, Args&&... args)
    -> HandlerOutcome<std::invoke_result_t<F&, Args&&...>> {
  using R = std::invoke_result_t<F&, Args&&...>;
  if (guard_internal::IsAbsent(fn)) return std::nullopt;
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn, std::forward<Args>(args)...);
      return std::monostate{};
    } else {
      return std::invoke(fn, std::forward<Args>(args)...);
    }
  } catch (...) {
    guard_internal::ReportCurrentException(area);
    return std::nullopt;
  }
}

}  // namespace vantora
