// Lifetime of the children of vantora-core: the kill-on-close job that takes every child down
// with the process, and private proxy epochs, whose named job lets a later run prove that an
// earlier run's processes are all gone.
#pragma once

#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::platform {

inline constexpr std::string_view kProxyEpochInvalid = "proxy_epoch_invalid";
inline constexpr std::string_view kProxyEpochCollision = "proxy_epoch_collision";
inline constexpr std::string_view kProxyContainmentUnconfirmed = "proxy_containment_unconfirmed";
inline constexpr std::string_view kProxyEpochActive = "proxy_epoch_active";
inline constexpr std::string_view kProxyRetirementUnconfirmed = "proxy_retirement_unconfirmed";

// The shared "proxy_epoch_active" value; compare with Error::Is (wrapping is seen through).
const Error& ErrProxyEpochActive();

// Puts this process into a new kill-on-close job that lets children break away. A failure is
// the system error unchanged.
Status OwnChildren();

// "Global\Vantora.PrivateProxy." + epoch; the epoch must be 32 characters of 0-9 and a-f.
Result<std::u16string> ProxyJobName(std::string_view epoch);

// Creates the epoch's named job (owner-only security, kill on close), joins it and proves the
// limit. Errors: proxy_epoch_invalid, proxy_epoch_collision, proxy_containment_unconfirmed.
Status OwnProxyEpoch(std::string_view epoch);

// One check: success when no job of the epoch exists or it has no active process;
// ErrProxyEpochActive(), proxy_epoch_invalid or proxy_retirement_unconfirmed otherwise.
Status VerifyProxyEpochRetired(const Context& ctx, std::string_view epoch);

// Repeats the check every 20 ms until the epoch is not active or the context ends. Success,
// proxy_epoch_invalid or proxy_retirement_unconfirmed.
Status WaitProxyEpochRetired(const Context& ctx, std::string_view epoch);

}  // namespace vantora::platform
