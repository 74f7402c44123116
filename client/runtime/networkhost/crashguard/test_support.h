// Test helpers of the crash guard: a fixed valid record.
#pragma once

#include "client/runtime/networkhost/crashguard/record.h"

namespace vantora::networkhost::crashguard::testing {

inline CrashGuardRecord GoodRecord() {
  CrashGuardRecord record;
  record.schema = 1;
  record.id = "tx-0123456789abcdef0123456789abcdef";
  record.policy = "persistent-baseline-v1";
  record.provider = "11111111-1111-4111-8111-111111111111";
  record.sublayer = "22222222-2222-4222-8222-222222222222";
  record.rules = {"33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444",
                  "55555555-5555-4555-8555-555555555555", "66666666-6666-4666-8666-666666666666"};
  return record;
}

}  // namespace vantora::networkhost::crashguard::testing
