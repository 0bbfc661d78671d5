// Key names, chords, coordinates, scroll and drag arithmetic, and the toolkit tables.
#include <gtest/gtest.h>

#include <cmath>

#include "linux/router.h"
#include "linux/x11/keyboard.h"
#include "linux/x11/synthetic.h"

namespace qel::linux_backend {
namespace {

using x11::provider::scrollButtons;

TEST(KeysTest, NamedKeysym) {
  const std::pair<const char*, uint32_t> found[] = {
      {"A", 0x41},
      {"a", 0x61},
      {"Tab", 0xFF09},
      {" TAB ", 0xFF09},
      {"f13", 0xFFCA},
      {"F24", 0xFFD5},
      {"f1", 0xFFBE},
      {"Print_Screen", 0xFF61},
      {"win", 0xFFEB},
      {"option", 0xFFE9},
      {"spacebar", 0x20},
      {"\xC3\xA9", 0xE9},
      {"\xE2\x82\xAC", 0x10020AC},
      {"del", 0xFFFF},
      {"page_down", 0xFF56},
  };
  for (const auto& [text, want] : found) {
    std::optional<uint32_t> k = keys::namedKeysym(text);
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(*k, want) << text;
  }
  for (const char* missing : {"f0", "f25", "f01", "ab", " a", "", "plus", "kp_enter", "\x01"}) {
    EXPECT_FALSE(keys::namedKeysym(missing)) << missing;
  }
}

TEST(KeysTest, CharacterRule) {
  const std::pair<uint32_t, std::optional<uint32_t>> cases[] = {
      {' ', 0x20},         {'~', 0x7E},          {0xA0, 0xA0},         {0xFF, 0xFF},
      {'\n', 0xFF0D},      {'\r', 0xFF0D},       {'\t', 0xFF09},       {0x100, 0x1000100},
      {0x1, std::nullopt}, {0x7F, std::nullopt}, {0x9F, std::nullopt}, {0xFFFD, 0x100FFFD},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(keys::xKeysym(c), want) << c;
  EXPECT_EQ(utf8::codepoints("a\xff"
                             "b"),
            (std::vector<uint32_t>{'a', 0xFFFD, 'b'}));
}

TEST(KeysTest, Chords) {
  struct Case {
    const char* chord;
    std::vector<uint32_t> mods;
    uint32_t key;
  };
  const Case ok[] = {
      {"ctrl+shift+t", {0xFFE3, 0xFFE1}, 't'},
      {"Ctrl + Enter", {0xFFE3}, 0xFF0D},
      {"shift", {}, 0xFFE1},
      {"win+e", {0xFFEB}, 'e'},
      {"option+tab", {0xFFE9}, 0xFF09},
      {"ctrl+C", {0xFFE3}, 'C'},
  };
  for (const Case& c : ok) {
    Result<keys::KeyChord> r = keys::parseKeyChord(c.chord);
    ASSERT_TRUE(r.ok()) << c.chord << ": " << r.error().text();
    EXPECT_EQ(r->modifiers, c.mods) << c.chord;
    EXPECT_EQ(r->key, c.key) << c.chord;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"ctrl+ c", R"(INVALID_KEY: unknown key " c")"},
      {"a+b", R"(INVALID_KEY: "a" is not a modifier in key "a+b")"},
      {"ctrl+", R"(INVALID_KEY: key "ctrl+" names no key)"},
      {"", R"(INVALID_KEY: key "" names no key)"},
      {"ctrl+kp_1", R"(INVALID_KEY: unknown key "kp_1")"},
  };
  for (const auto& [chord, want] : bad) {
    Result<keys::KeyChord> r = keys::parseKeyChord(chord);
    ASSERT_FALSE(r.ok()) << chord;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(KeysTest, ModifierTables) {
  std::vector<std::string> mods = {"shift", "ctrl", "bogus", "cmd", "alt", "ctrl"};
  EXPECT_EQ(keys::modifierKeysyms(mods),
            (std::vector<uint32_t>{0xFFE1, 0xFFE3, 0xFFEB, 0xFFE9, 0xFFE3}));
  EXPECT_EQ(keys::modifierStateBits(mods), 0x01 | 0x04 | 0x40 | 0x08);
  EXPECT_EQ(keys::modifierKeysymState(0xFFE3), 0x04);
  EXPECT_EQ(keys::modifierKeysymState('a'), 0);
}

TEST(KeysTest, KeycodeSearch) {
  // keycode 8: a/A, 9: b/B/x, 10: A (unshifted, but 8 holds it shifted first), 11: z.
  x11::KeyboardMap m{8, 11, 3, {'a', 'A', 0, 'b', 'B', 'x', 'A', 0, 0, 'z', 0, 0}};
  auto find = [&](uint32_t k) { return x11::provider::keycodeIn(m, k); };
  EXPECT_EQ(find('a')->code, 8);
  EXPECT_FALSE(find('a')->shifted);
  EXPECT_EQ(find('A')->code, 8);  // the lowest keycode wins, shifted
  EXPECT_TRUE(find('A')->shifted);
  EXPECT_EQ(find('z')->code, 11);
  EXPECT_EQ(find('x').error().text(),
            "INVALID_KEY: X11 keyboard map has no keycode for keysym 0x78");  // column 2 only
  m.width = 0;
  EXPECT_EQ(find('a').error().text(), "x11: keyboard map reports zero keysyms per keycode");
}

TEST(KeysTest, InputEventLayout) {
  x11::InputEvent e{x11::kButtonPress, 3, 0x100, 0x200, -1, 2, 3, -4, 0x405};
  std::string b = e.bytes();
  ASSERT_EQ(b.size(), 32u);
  const unsigned char want[32] = {4, 3,    0,    0, 0,    0,    0,    0,    0x00, 0x01, 0,
                                  0, 0x00, 0x02, 0, 0,    0,    0,    0,    0,    0xff, 0xff,
                                  2, 0,    3,    0, 0xfc, 0xff, 0x05, 0x04, 1,    0};
  EXPECT_EQ(b, std::string(reinterpret_cast<const char*>(want), 32));
  EXPECT_EQ(x11::eventMask(x11::kKeyPress), 0x01u);
  EXPECT_EQ(x11::eventMask(x11::kKeyRelease), 0x02u);
  EXPECT_EQ(x11::eventMask(x11::kMotion), 0x40u);
}

TEST(PointerTest, CheckedCoord) {
  const std::pair<double, int16_t> ok[] = {{32767, 32767}, {-32768, -32768}, {10.9, 10},
                                           {-3.7, -3},     {-0.5, 0},        {-0.9, 0}};
  for (const auto& [v, want] : ok) EXPECT_EQ(checkedCoord("x", v).value(), want) << v;
  const std::pair<double, const char*> bad[] = {
      {32767.5, "32767.5"}, {-32768.5, "-32768.5"}, {1e6, "1e+06"}, {NAN, "NaN"}};
  for (const auto& [v, text] : bad) {
    Result<int16_t> r = checkedCoord("y2", v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("INVALID_COORDINATE_FRAME: X11 y2 coordinate ") + text +
                                    " exceeds the signed 16-bit protocol range");
  }
}

TEST(PointerTest, ScrollButtons) {
  using V = std::vector<std::pair<uint8_t, int64_t>>;
  const std::tuple<double, double, V> cases[] = {
      {0, 2.5, {{5, 3}}},
      {0, -0.5, {{4, 1}}},
      {0, 0.49, {}},
      {-3, 1, {{5, 1}, {6, 3}}},
      {2, 0, {{7, 2}}},
      {0, INFINITY, {}},
      {NAN, 0, {}},
      {0, 1e19, {}},
      {0, 5e6, {{5, kMaxScrollSteps}}},
  };
  for (const auto& [dx, dy, want] : cases)
    EXPECT_EQ(scrollButtons(dx, dy), want) << dx << "," << dy;
}

TEST(PointerTest, DragPath) {
  using P = std::vector<std::pair<int16_t, int16_t>>;
  EXPECT_EQ(dragPath(0, 0, 10, -10),
            (P{{1, -1}, {2, -2}, {3, -3}, {5, -5}, {6, -6}, {7, -7}, {8, -8}, {10, -10}}));
  EXPECT_EQ(dragPath(4, 4, 4, 4), P(8, {4, 4}));
  EXPECT_EQ(dragPath(-32768, 0, 32767, 0).back(), (std::pair<int16_t, int16_t>{32767, 0}));
}

TEST(SyntheticTest, Tables) {
  EXPECT_TRUE(x11::provider::toolkitDropsSyntheticEvents(std::string("Navigator\0firefox\0", 18)));
  EXPECT_TRUE(x11::provider::toolkitDropsSyntheticEvents("QtCreator"));
  EXPECT_FALSE(x11::provider::toolkitDropsSyntheticEvents(std::string("xterm\0XTerm\0", 12)));
  EXPECT_EQ(x11::provider::toolkitLibraryInMaps(
                "7f.. /usr/lib/libQt5Gui.so.5\n7f.. /usr/lib/libQt5Widgets.so.5"),
            "libQt5Widgets");
  EXPECT_EQ(x11::provider::toolkitLibraryInMaps("/usr/lib/x86_64-linux-gnu/libgtk-3.so.0"),
            "libgtk-3.so");
  EXPECT_FALSE(x11::provider::toolkitLibraryInMaps("/opt/LIBXUL.SO"));
  EXPECT_FALSE(x11::provider::processToolkit(-1));
  EXPECT_EQ(backgroundUnavailable("0x1", "click", "why").text(),
            "BACKGROUND_UNAVAILABLE: window 0x1 drops background click events: why; retry with "
            "delivery:\"foreground\" or use the accessibility actions");
}

}  // namespace
}  // namespace qel::linux_backend
