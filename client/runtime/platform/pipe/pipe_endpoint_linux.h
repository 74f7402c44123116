// One pipe name served by this process: the listening socket in the pipe folder, the lock file
// that makes this process the name's owner, and the count of instances sharing the socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::platform::pipe_internal {

class Endpoint {
 public:
  // Takes the name for this process: creates or opens "<leaf>.lock" and locks it (5 when a live
  // process holds it), replaces a stale socket left by a dead server (5 when a process outside
  // this protocol listens on it), binds a new socket in a private staging folder, applies
  // `security` (nothing: owner only) and listens, and only then moves it to "<leaf>". Root
  // trusts only its own files there: another account's lock file is replaced by a fresh one of
  // root's (never locked and used), and another account's socket, live or not, is replaced.
  static Result<std::shared_ptr<Endpoint>> Create(std::string leaf, std::string display_name,
                                                  const std::optional<SecurityDescriptor>& security,
                                                  uint32_t max_instances);
  // Removes the socket file when it is still ours, then gives up the lock.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int listen_fd() const { return listen_.fd(); }
  // The published socket's file (O_PATH), which carries the pipe's security.
  HandleRef socket_file() const { return socket_file_; }
  const std::string& display_name() const { return display_name_; }
  uint32_t max_instances() const { return max_instances_; }

  // Instance accounting. Clients may queue on the socket only while instances are free
  // (created, not connected): the listen backlog follows the number of free instances.
  uint32_t instances() const;
  void AddInstance();  // a new, free instance
  void RemoveInstance(bool was_free);
  void InstanceConnected();  // free → connected
  void InstanceFreed();      // connected → free

 private:
  Endpoint() = default;
  void RelistenLocked();
  // Removes the published record when it is still ours.
  void RemoveRecord();

  std::string leaf_;
  std::string display_name_;
  uint32_t max_instances_ = 0;
  FileHandle dir_;
  FileHandle lock_;
  FileHandle listen_;
  FileHandle socket_file_;  // O_PATH on the socket's file: its identity for the removal check
  FileHandle record_file_;  // O_PATH on the pipe's record "<leaf>.pipe", likewise

  mutable std::mutex mu_;
  uint32_t instances_ = 0;
  uint32_t free_ = 0;
};

}  // namespace vantora::platform::pipe_internal
