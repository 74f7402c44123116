// Per-user registry access for autostart: one call opens (or creates) a key under
// HKEY_CURRENT_USER, does one thing and closes it. Failures read as an absent value or leave the
// registry as it was; callers that must know read the value back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::ui::autostart {

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  virtual void setString(std::string_view key, std::string_view name, std::string_view text) = 0;
  virtual void setDword(std::string_view key, std::string_view name, uint32_t value) = 0;
  virtual void deleteValue(std::string_view key, std::string_view name) = 0;
  virtual std::optional<std::string> getString(std::string_view key, std::string_view name) = 0;
  virtual std::optional<uint32_t> getDword(std::string_view key, std::string_view name) = 0;
  virtual std::optional<std::vector<uint8_t>> getBinary(std::string_view key,
                                                        std::string_view name) = 0;
};

// The store on the current user's hive, through the registry port.
class Win32RegistryStore : public RegistryStore {
 public:
  void setString(std::string_view key, std::string_view name, std::string_view text) override;
  void setDword(std::string_view key, std::string_view name, uint32_t value) override;
  void deleteValue(std::string_view key, std::string_view name) override;
  std::optional<std::string> getString(std::string_view key, std::string_view name) override;
  std::optional<uint32_t> getDword(std::string_view key, std::string_view name) override;
  std::optional<std::vector<uint8_t>> getBinary(std::string_view key,
                                                std::string_view name) override;
};

}  // namespace vantora::ui::autostart
