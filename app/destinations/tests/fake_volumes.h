// A VolumeSystem whose mount table and figures the test writes.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/destinations/destinations.h"

namespace kesto::testing {

class FakeVolumes final : public VolumeSystem {
 public:
  std::string table;                          // mountinfo text
  std::map<std::string, VolumeSpace> spaces;  // by mount point; absent: cannot be asked
  std::map<uint32_t, bool> removable_majors;

  std::string mount_table() const override { return table; }
  std::optional<VolumeSpace> space(const std::string& mount_point) const override {
    const auto found = spaces.find(mount_point);
    return found == spaces.end() ? std::nullopt : std::optional(found->second);
  }
  bool removable(uint32_t major, uint32_t, const std::string&) const override {
    const auto found = removable_majors.find(major);
    return found != removable_majors.end() && found->second;
  }
};

}  // namespace kesto::testing
