/*
 * Supplies random bytes from a replaceable source and turns them into hex. RandomBytes asks the
 * installed override, or the system source when there is none, and RandomHex builds on it. The
 * slot holding the override is shared by all threads and is read and written only under one mutex.
 */
#include "client/runtime/internal/ids/random.h"

#include <memory>
#include <mutex>

#include "client/runtime/internal/ids/system_random.h"

namespace vantora::ids {
namespace {

std::mutex& SourceMutex() {
  static std::mutex mu;
  return mu;
}

// Null means the system source.
std::shared_ptr<const ScopedRandomSource::Source>& SourceSlot() {
  static std::shared_ptr<const ScopedRandomSource::Source> slot;
  return slot;
}

}  // namespace

Status RandomBytes(std::span<uint8_t> out) {
  // The copy taken under the lock keeps the source alive if its override ends meanwhile. The call
  // itself runs unlocked, so a source may draw random bytes in turn without deadlock.
  std::shared_ptr<const ScopedRandomSource::Source> source;
  {
    std::lock_guard lock(SourceMutex());
    source = SourceSlot();
  }
  if (source) return (*source)(out);
  return ids_internal::SystemRandom(out);
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0xa5 becomes 'a' and then '5'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::string> RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  // The string serves as the byte buffer and is filled in place through this view.
  std::span<uint8_t> raw(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  if (Status s = RandomBytes(raw); !s) return s.error();
  return HexLower(raw);
}

bool IsLowerHex(std::string_view text, size_t len) {
  if (text.size() != len) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ScopedRandomSource::ScopedRandomSource(Source source) {
  auto next = std::make_shared<const Source>(std::move(source));
  std::lock_guard lock(SourceMutex());
  // Keeps the replaced source, possibly null, for the destructor to put back.
  previous_ = std::move(SourceSlot());
  SourceSlot() = std::move(next);
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(SourceMutex());
  // Puts back what was there at construction, so nested overrides must end in reverse order of
  // creation.
  SourceSlot() = std::move(previous_);
}

}  // namespace vantora::ids
