/*
 * Makes and checks the guard's records. A new record gets its identifier first and then six
 * generated keys, and it must pass the same validation as a record from elsewhere before it is
 * returned. Validation accepts one spelling per key, which lets plain string comparison find zero
 * and repeated keys.
 */
#include "client/runtime/networkhost/crashguard/record.h"

#include <array>

#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/recovery_id.h"

namespace vantora::networkhost::crashguard {

namespace {

constexpr std::string_view kZeroKey = "00000000-0000-0000-0000-000000000000";

// Any failure of the random source becomes ErrTrafficFilterUnconfirmed here; the source's own
// error is dropped.
Result<std::string> NewGuardKey() {
  auto bytes = ids::NewGuidBytes();
  if (!bytes) return ErrTrafficFilterUnconfirmed;
  return ids::FormatGuid(*bytes, ids::GuidForm::kPlain);
}

}  // namespace

// Upper-case digits are refused, so two different strings that pass can't name the same GUID.
bool canonicalGuardKey(std::string_view key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Status validateCrashGuardRecord(const CrashGuardRecord& record) {
  if (record.schema != kCrashGuardSchema || !journal::validRecoveryID(record.id) ||
      record.policy != kCrashGuardPolicyName) {
    return journal::ErrRecoveryInvalid;
  }
  const std::array<const std::string*, 6> keys = {&record.provider, &record.sublayer,
                                                  &record.rules[0], &record.rules[1],
                                                  &record.rules[2], &record.rules[3]};
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!canonicalGuardKey(*keys[i]) || *keys[i] == kZeroKey) return journal::ErrRecoveryInvalid;
    // Each key is compared with the ones before it, 15 pairs for six keys, so a rule can't reuse
    // the provider's or sublayer's key either.
    for (size_t j = 0; j < i; ++j) {
      if (*keys[j] == *keys[i]) return journal::ErrRecoveryInvalid;
    }
  }
  return OkStatus();
}

Result<CrashGuardRecord> NewCrashGuardRecord() {
  CrashGuardRecord record;
  record.schema = kCrashGuardSchema;
  record.policy = std::string(kCrashGuardPolicyName);
  auto id = journal::NewRecoveryID();
  if (!id) return id.error();
  record.id = std::move(*id);
  std::array<std::string*, 6> keys = {&record.provider, &record.sublayer, &record.rules[0],
                                      &record.rules[1], &record.rules[2], &record.rules[3]};
  for (std::string* key : keys) {
    auto made = NewGuardKey();
    if (!made) return made.error();
    *key = std::move(*made);
  }
  // Catches a random source that succeeds but repeats itself: equal draws give equal keys, and the
  // result is ErrRecoveryInvalid instead of a record.
  if (Status s = validateCrashGuardRecord(record); !s) return s.error();
  return record;
}

}  // namespace vantora::networkhost::crashguard
