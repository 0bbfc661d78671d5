/*
 * Checks how the contract layer normalizes input: button names, modifier lists and delivery modes
 * fold to fixed lowercase names, Capabilities answers delivery queries by exact name, and
 * HelperError gives any Error chain a wire code and message.
 */
#include "contract/normalize.h"

#include <gtest/gtest.h>

#include "contract/errors.h"

namespace qel::contract {
namespace {

TEST(NormalizeTest, Buttons) {
  const std::pair<const char*, const char*> cases[] = {
      {" RIGHT ", "right"}, {"Middle", "middle"}, {"left", "left"},
      {"", "left"},         {"back", "left"},     {"\tright\n", "right"},
  };
  // Input is trimmed and lowercased; an empty or unknown name such as "back" falls back to "left".
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeButton(in), want) << in;
}

TEST(NormalizeTest, Modifiers) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"Super", "bogus", " Opt"}, {"cmd", "alt"}},
      {{}, {}},
      {{"Ctrl", "control"}, {"ctrl", "ctrl"}},
      {{"command", "META", "win", "shift", "option", "alt"},
       {"cmd", "cmd", "cmd", "shift", "alt", "alt"}},
  };
  // Unknown names are dropped, aliases fold onto one name, order is kept and duplicates stay, so
  // "Ctrl", "control" gives "ctrl" twice.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeModifiers(in), want);
}

TEST(NormalizeTest, DeliveryIsForegroundOnlyWhenExact) {
  EXPECT_EQ(NormalizeDelivery("foreground"), "foreground");
  for (const char* other : {"Foreground", "", "background", " foreground", "fg"}) {
    EXPECT_EQ(NormalizeDelivery(other), "background") << other;
  }
}

TEST(NormalizeTest, DeliveryModesAndSupport) {
  Capabilities c;
  c.deliveryModes = DeliveryModeNames({kBackground, kForeground});
  EXPECT_EQ(c.deliveryModes, (std::vector<std::string>{"background", "foreground"}));
  EXPECT_TRUE(c.SupportsDelivery("foreground"));
  EXPECT_FALSE(c.SupportsDelivery("Foreground"));
  EXPECT_FALSE(Capabilities{}.SupportsDelivery("background"));
}

TEST(HelperErrorTest, TextAndWireForm) {
  EXPECT_EQ((HelperError{"TIMEOUT", ""}.text()), "TIMEOUT");
  EXPECT_EQ((HelperError{"TIMEOUT", "x"}.text()), "TIMEOUT: x");
  // A helper error keeps its code and inner message through wrap and loses the "read" context,
  // while any other error becomes INTERNAL with the whole wrapped text.
  HelperError wrapped = toWire(Error::wrap("read", helperError(code::kTimeout, "slow owner")));
  EXPECT_EQ(wrapped.code, "TIMEOUT");
  EXPECT_EQ(wrapped.message, "slow owner");
  HelperError plain = toWire(Error::wrap("dial", Error::make("refused")));
  EXPECT_EQ(plain.code, "INTERNAL");
  EXPECT_EQ(plain.message, "dial: refused");
}

}  // namespace
}  // namespace qel::contract
