// Test support for the settings: storage held in memory.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui/settings/settings_storage.h"

namespace vantora::ui::settings::testing {

// Storage in memory that counts writes; the service writes from its save thread.
class MemoryStorage : public SettingsStorage {
 public:
  explicit MemoryStorage(std::optional<std::string> text = std::nullopt) : text_(std::move(text)) {}
  std::optional<std::string> Read() override {
    std::lock_guard lock(mu_);
    return text_;
  }
  Status Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ = std::string(text);
    ++writes_;
    return OkStatus();
  }
  void Clear() override {
    std::lock_guard lock(mu_);
    text_.reset();
    ++clears_;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int clears() {
    std::lock_guard lock(mu_);
    return clears_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  int writes_ = 0;
  int clears_ = 0;
};

}  // namespace vantora::ui::settings::testing
