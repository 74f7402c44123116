// The package errors of the protected deployment: one fixed value per step, compared by code.
// Every step reports only its own error, never the system's, so a caller learns what failed to
// be confirmed and nothing about why.
#pragma once

#include "client/runtime/internal/errors/error.h"

namespace vantora::protecteddeploy {

inline const Error ErrProtectedChildBootstrap{"protected_child_bootstrap_unconfirmed"};
inline const Error ErrProtectedChild{"protected_child_unconfirmed"};
inline const Error ErrProtectedHandoff{"protected_launch_handoff_unconfirmed"};
inline const Error ErrProtectedPipe{"protected_launch_pipe_unconfirmed"};
inline const Error ErrProtectedSupervisor{"protected_supervisor_retirement_unconfirmed"};
inline const Error ErrProtectedAssembly{"protected_tun_assembly_unconfirmed"};
inline const Error ErrProtectedToken{"protected_tun_token_unconfirmed"};
inline const Error ErrWindowsV1Deployment{"protected_deployment_unconfirmed"};
inline const Error ErrWindowsV1Parent{"protected_parent_unconfirmed"};
inline const Error ErrWindowsV1NetworkAudit{"protected_network_retirement_unconfirmed"};
inline const Error ErrWindowsV1Stop{"protected_service_stop_unconfirmed"};

}  // namespace vantora::protecteddeploy
