// The parts of the accessibility provider that need no bus: role names, secrets, state words,
// elements from raw node data, and the reference registry.
#include <gtest/gtest.h>

#include "linux/atspi/accessibility.h"

namespace qel::atspi {
namespace {

// Each case pairs a raw role name and a multi-line flag with the expected role; as the cases show,
// letter case does not matter, an empty or all-space role becomes "unknown", and the flag turns
// "text", "entry" and "Text" into "textarea" but leaves "password text" a "textfield".
TEST(AtspiRoles, Normalisation) {
  struct Case {
    const char* raw;
    bool multi;
    const char* want;
  } cases[] = {
      {"text", false, "textfield"},
      {"entry", true, "textarea"},
      {"Text", true, "textarea"},
      {"password text", true, "textfield"},
      {"tree", false, "outline"},
      {"tree item", false, "outlineitem"},
      {"frame", false, "window"},
      {"Frame", false, "window"},
      {"dialog", false, "window"},
      {"label", false, "statictext"},
      {"page tab", false, "tab"},
      {"page tab list", false, "tabgroup"},
      {"tool bar", false, "toolbar"},
      {"menu item", false, "menuitem"},
      {"separator", false, "separator"},
      {"check box", false, "checkbox"},
      {"combo box", false, "combobox"},
      {"list item", false, "listitem"},
      {"scroll bar", false, "scrollbar"},
      {"status bar", false, "statusbar"},
      {"table cell", false, "cell"},
      {"push button", false, "button"},
      {"Push Button", false, "button"},
      {"toggle button", false, "button"},
      {"spin button", false, "spinbutton"},
      {"progress bar", false, "progressindicator"},
      {"radio button", false, "radio"},
      {"alert", false, "alert"},
      {"Menu Bar", false, "menubar"},
      {"", false, "unknown"},
      {"   ", false, "unknown"},
      {"filler", true, "filler"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAtspiRole(c.raw, c.multi), c.want) << c.raw;
  // Unlike the normaliser, isFrameRole is case-sensitive, so "Frame" does not count as a frame
  // role.
  EXPECT_TRUE(isFrameRole("frame"));
  EXPECT_TRUE(isFrameRole("file chooser"));
  EXPECT_FALSE(isFrameRole("Frame"));
  EXPECT_FALSE(isFrameRole("panel"));
}

TEST(AtspiNodes, SecretsAndStates) {
  // The password role alone is enough to protect a node; otherwise a name containing "passwd" or
  // "password" in any letter case protects it, while "pass word" with a space does not.
  EXPECT_TRUE(atspiIsProtected("password text", ""));
  EXPECT_TRUE(atspiIsProtected("text", "Your PassWD"));
  EXPECT_TRUE(atspiIsProtected("label", "Password:"));
  EXPECT_FALSE(atspiIsProtected("text", "pass word"));
  // States are bits spread over 32-bit words; with two words only states 0 to 63 can be set, so
  // state 64 reads as unset, as does any state when there are no words.
  std::vector<uint32_t> words = {1u << 4, 1u << 0};
  EXPECT_TRUE(atspiHasState(words, state::kChecked));
  EXPECT_TRUE(atspiHasState(words, state::kIndeterminate));
  EXPECT_FALSE(atspiHasState(words, state::kFocused));
  EXPECT_FALSE(atspiHasState({}, state::kChecked));
  EXPECT_FALSE(atspiHasState(words, 64));
}

TEST(AtspiNodes, ElementsFromRawData) {
  auto make = [](std::string role, std::vector<uint32_t> states, std::string name = "n") {
    atspiNodeProps p;
    p.Role = std::move(role);
    p.Name = std::move(name);
    p.States = std::move(states);
    return atspiElementFromProps(p, {"Click"});
  };
  // These are bits of the first state word that the element builder reads as checked, enabled,
  // sensitive and focused.
  uint32_t checked = 1u << 4, enabled = 1u << 8, sensitive = 1u << 24, focused = 1u << 12;
  // A checked box that is also indeterminate reports "mixed"; only check boxes and radio buttons
  // get a checked value, so push and toggle buttons report an empty string even with the checked
  // bit set.
  EXPECT_EQ(make("check box", {checked, 1u << 0}).checked, "mixed");
  EXPECT_EQ(make("check box", {checked}).checked, "true");
  EXPECT_EQ(make("check box", {}).checked, "false");
  EXPECT_EQ(make("radio button", {checked}).checked, "true");
  EXPECT_EQ(make("push button", {checked}).checked, "");
  EXPECT_EQ(make("toggle button", {checked}).checked, "");
  EXPECT_TRUE(make("label", {enabled}).enabled);
  EXPECT_TRUE(make("label", {sensitive}).enabled);
  EXPECT_FALSE(make("label", {}).enabled);
  // With bit 17 alone a text node becomes "textarea", the same as the multi-line flag in the role
  // cases.
  EXPECT_TRUE(make("text", {focused | (1u << 7) | (1u << 17)}).editable);
  EXPECT_EQ(make("text", {1u << 17}).role, "textarea");
  // A protected node keeps its actions but gets no ref, no value and no bounds.
  auto secret = make("password text", {});
  EXPECT_TRUE(secret.protected_);
  EXPECT_EQ(secret.actions, (std::vector<std::string>{"Click"}));
  EXPECT_TRUE(secret.ref.empty());
  EXPECT_TRUE(secret.value.empty());
  EXPECT_FALSE(secret.bounds.has_value());
}

TEST(AtspiRefs, TrimmingAndTheRegistryBound) {
  // trimRef keeps what follows the last colon, without surrounding spaces, so a lone colon leaves
  // nothing.
  EXPECT_EQ(trimRef("e12"), "e12");
  EXPECT_EQ(trimRef("window:e12"), "e12");
  EXPECT_EQ(trimRef("a:b: e12 "), "e12");
  EXPECT_EQ(trimRef(":"), "");
  // With no bus connections only the registry is exercised; refs are "e" followed by a counter
  // that starts at 1.
  Accessibility ax({nullptr, nullptr});
  EXPECT_EQ(ax.registerElem({":1.1", "/a"}), "e1");
  // This fills the registry to 20000 entries, and at that size the first ref still resolves.
  for (int i = 2; i <= 20000; i++) ax.registerElem({":1.1", "/n" + std::to_string(i)});
  ASSERT_TRUE(ax.lookupElem("e1").ok());
  EXPECT_EQ(ax.lookupElem(" window:e20000 ")->path, "/n20000");
  // The 20001st registration empties the registry first.
  EXPECT_EQ(ax.registerElem({":1.1", "/last"}), "e20001");
  // Once the registry is emptied, an old ref fails with STALE_REF instead of resolving to some
  // other node.
  EXPECT_EQ(ax.lookupElem("e1").error().text(),
            "STALE_REF: element ref \"e1\" does not resolve in this helper generation; run "
            "observe again");
  EXPECT_EQ(ax.lookupElem("e20001")->path, "/last");
  // Registering the same node again gives a new reference; both resolve.
  std::string again = ax.registerElem({":1.1", "/last"});
  EXPECT_EQ(again, "e20002");
  EXPECT_EQ(ax.lookupElem(again)->path, "/last");
}

}  // namespace
}  // namespace qel::atspi
