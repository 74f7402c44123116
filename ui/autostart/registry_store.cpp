/*
 * Carries out the store's calls with two helpers for all access but deletion. The setters wrap
 * their argument in a typed registry value and hand it to WriteUserValue; the getters name the
 * type they expect and go through ReadUserValue, then unpack the result. Nothing is kept between
 * calls, so they may come in any order and a read always goes to the registry.
 */
#include "ui/autostart/registry_store.h"

#include "client/runtime/platform/registry/registry.h"

namespace vantora::ui::autostart {
namespace {

using platform::Hive;
using platform::RegKey;
using platform::RegValue;

// Autostart values are short; a larger one is not ours and reads as absent.
constexpr size_t kAutostartValueCap = 4096;

// Creates the key when it is missing, so a first write needs no preparation.
void WriteUserValue(std::string_view key, std::string_view name, const RegValue& value) {
  auto created = platform::CreateKey(Hive::kCurrentUser, key, {.access = platform::kKeySetValue});
  if (!created) return;
  // A failed write leaves the registry as it was; callers that must know read the value back.
  IgnoreError(platform::SetValue(created->key, name, value));
  IgnoreError(platform::CloseKey(created->key));  // closed either way
}

std::optional<RegValue> ReadUserValue(std::string_view key, std::string_view name, uint32_t type) {
  auto opened = platform::OpenKey(Hive::kCurrentUser, key, {.access = platform::kKeyQueryValue});
  if (!opened) return std::nullopt;
  auto value = platform::QueryValue(*opened, name, kAutostartValueCap);
  // Closed before the result is looked at, so the early return below can't leak the handle.
  IgnoreError(platform::CloseKey(*opened));  // closed either way
  // A value of another type counts as absent: a string stored where a number is asked for gives
  // nullopt, not a conversion.
  if (!value || value->type != type) return std::nullopt;
  return std::move(*value);
}

}  // namespace

void Win32RegistryStore::setString(std::string_view key, std::string_view name,
                                   std::string_view text) {
  WriteUserValue(key, name, RegValue::Sz(text));
}

void Win32RegistryStore::setDword(std::string_view key, std::string_view name, uint32_t value) {
  WriteUserValue(key, name, RegValue::Dword(value));
}

// Opens rather than creates: if the key is missing the value is already gone, and a delete
// shouldn't leave an empty key behind.
void Win32RegistryStore::deleteValue(std::string_view key, std::string_view name) {
  auto opened = platform::OpenKey(Hive::kCurrentUser, key, {.access = platform::kKeySetValue});
  if (!opened) return;
  IgnoreError(platform::DeleteValue(*opened, name));  // callers read back
  IgnoreError(platform::CloseKey(*opened));           // closed either way
}

std::optional<std::string> Win32RegistryStore::getString(std::string_view key,
                                                         std::string_view name) {
  auto value = ReadUserValue(key, name, platform::kRegSz);
  if (!value) return std::nullopt;
  auto text = value->AsString();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<uint32_t> Win32RegistryStore::getDword(std::string_view key, std::string_view name) {
  auto value = ReadUserValue(key, name, platform::kRegDword);
  if (!value) return std::nullopt;
  auto number = value->AsDword();
  if (!number) return std::nullopt;
  return *number;
}

std::optional<std::vector<uint8_t>> Win32RegistryStore::getBinary(std::string_view key,
                                                                  std::string_view name) {
  auto value = ReadUserValue(key, name, platform::kRegBinary);
  if (!value) return std::nullopt;
  // A value stored with no bytes comes back as an empty vector, not nullopt, so callers must check
  // the size before reading a byte.
  return value->data;
}

}  // namespace vantora::ui::autostart
