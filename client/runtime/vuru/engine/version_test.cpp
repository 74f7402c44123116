/*
 * Runs the version-text check over a table of accepted and refused outputs. The texts are built
 * from the pinned constants, so the expectations move along with the pin. The refused rows cover
 * the case of the name, a missing, signed or prefixed number, and one too large for an int.
 */
#include "client/runtime/vuru/engine/version.h"

#include <gtest/gtest.h>

#include <string>

#include "client/runtime/vuru/engine/xray_pin.h"

namespace vantora::vuru {
namespace {

TEST(XrayVersionTest, OnlyThePinnedVersionIsSupported) {
  // Must spell the same three numbers as the separate constants, or the supported rows fail.
  const std::string pinned(kVuruXrayVersion);
  struct Case {
    std::string text;
    bool supported;
  } const cases[] = {
      {"Xray " + pinned, true},
      {"Xray " + pinned + " (Xray, Penetrates Everything.) Custom (go1.22 linux/amd64)\nmore",
       true},
      {"  \n\tXray " + pinned + "\n", true},
      {"Xray\t  " + pinned, true},
      {"Xray " + pinned + ".7", true},  // text after the third number is ignored
      {"xray " + pinned, false},
      {"XRAY " + pinned, false},
      {"V2Ray " + pinned, false},
      {"Xray " + std::to_string(kVuruXrayMajor) + "." + std::to_string(kVuruXrayMinor) + "." +
           std::to_string(kVuruXrayPatch + 1),
       false},
      {"Xray " + std::to_string(kVuruXrayMajor) + "." + std::to_string(kVuruXrayMinor), false},
      {"Xray -" + pinned, false},
      {"Xray v" + pinned, false},
      {"Xray", false},
      {"", false},
      {"Xray 99999999999999999999.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vuruXrayVersionSupported(c.text), c.supported) << c.text;
  }
}

}  // namespace
}  // namespace vantora::vuru
