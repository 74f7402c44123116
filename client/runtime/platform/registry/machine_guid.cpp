/*
 * Derives a MachineGuid from the machine id and serves it from the emulated registry. A read first
 * makes sure that seeding was tried for the current machine root, then queries the registry like
 * any other value. Failures while seeding are not reported; they show up as a failed read.
 */
#include "client/runtime/platform/registry/machine_guid.h"

#include <cctype>
#include <mutex>
#include <set>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/registry/reg_core.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform {
namespace {

// The first file that can be read wins, even if its content turns out to be no valid id; the
// second is then not tried.
std::optional<std::string> ReadMachineId() {
  for (const std::filesystem::path& path :
       {MachinePath("machine-id"), std::filesystem::path("/etc/machine-id")}) {
    if (Result<std::string> content = ReadMachineFile(path)) return *content;
  }
  return std::nullopt;
}

void Seed() {
  std::optional<std::string> content = ReadMachineId();
  if (!content) return;
  std::optional<std::string> guid = MachineGuidFromMachineId(*content);
  if (!guid) return;
  RegOpenOptions options{.access = kKeyAllAccess};
  ScopedContext bounded = DefaultLockContext();
  Result<RegKey> key =
      reg_core::Resolve(bounded.ctx, RegKey::Root(Hive::kLocalMachine), kCryptographyKey, options,
                        /*create=*/true, false, nullptr);
  if (!key) return;
  // A GUID already stored is kept, so it does not change when the machine id does.
  if (reg_core::ReadValueSize(*key, kMachineGuidValue)) return;
  // Best effort: a machine that cannot be written (another account's root) reads as absent.
  (void)reg_core::WriteValue(bounded.ctx, *key, kMachineGuidValue, RegValue::Sz(*guid));
}

}  // namespace

// For example, 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef. Only
// one line feed is dropped, so a CR LF ending leaves 33 characters and is refused.
std::optional<std::string> MachineGuidFromMachineId(std::string_view content) {
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.size() != 32) return std::nullopt;
  std::string guid;
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) guid.push_back('-');
    guid.push_back(strings::AsciiToLower(static_cast<char>(c)));
  }
  return guid;
}

void EnsureMachineGuidSeeded() {
  static std::mutex mu;
  static std::set<std::filesystem::path> seeded;
  std::lock_guard lock(mu);
  // The root is recorded before the attempt, so a failed seeding is not repeated in this process.
  // The lock is held throughout, so other callers wait for the outcome.
  if (!seeded.insert(MachineRoot()).second) return;
  Seed();
}

Result<std::string> MachineGuid() {
  EnsureMachineGuidSeeded();
  Result<std::string> last = Error::Win(win::kErrorFileNotFound, "MachineGuid not found");
  for (RegView view : {RegView::k64, RegView::kDefault}) {
    RegOpenOptions options{.access = kKeyRead, .view = view};
    Result<RegKey> key = OpenKey(Hive::kLocalMachine, kCryptographyKey, options);
    if (!key) {
      last = key.error();
      continue;
    }
    Result<RegValue> value = QueryValue(*key, kMachineGuidValue);
    if (value) return value->AsString();
    last = value.error();
  }
  // When both views fail, the caller gets the error of the plain view, which was tried last.
  return last;
}

}  // namespace vantora::platform
