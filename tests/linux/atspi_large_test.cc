// Observation of large trees in a real GTK3 application: grids of 400, 1000 and 5000 elements, a
// panel with 1000 children and a window 60 levels deep, each under the default limits and under
// limits above the tree's size. The pipelined walk must neither crash nor lose an element: it
// equals the plain walk element for element.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "a11y_provider.h"
#include "linux/atspi/accessibility.h"
#include "walk_reference.h"

namespace qel::atspi {
namespace {

using contract::Element;
using qel::testing::A11yDesktop;

struct Window {
  std::string title;
  size_t atLeast;  // elements in the whole window
};

void PrintTo(const Window& w, std::ostream* os) {
  *os << w.title;
}

class LargeTree : public ::testing::TestWithParam<Window> {
 protected:
  static void SetUpTestSuite() {
    desktop_ = A11yDesktop::Start(false).release();
    ASSERT_NE(desktop_, nullptr) << "the accessible desktop did not start";
    ASSERT_TRUE(desktop_->startApp({"large"})) << "the large windows did not start";
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    env_ = desktopEnv(*desktop_);
    ax_ = newTestProvider();
  }
  void TearDown() override {
    if (ax_) ax_->Close();
  }

  static A11yDesktop* desktop_;
  std::unique_ptr<qel::testing::ScopedEnv> env_;
  std::unique_ptr<Accessibility> ax_;
};
A11yDesktop* LargeTree::desktop_ = nullptr;

TEST_P(LargeTree, ThePipelinedWalkEqualsThePlainWalk) {
  const Window& w = GetParam();
  auto bg = Context::background();
  auto c = ax_->a11yBusOrErr(bg);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto apps = atspiApps(bg, **c);
  ASSERT_TRUE(apps.ok());
  std::optional<atspiAddress> frame;
  for (const auto& a : *apps) {
    for (const auto& f : atspiFrames(bg, **c, a)) {
      if (atspiProps(bg, **c, f)->Name == w.title) frame = f;
    }
  }
  ASSERT_TRUE(frame) << w.title;
  struct Limits {
    int64_t nodes, depth;
  } cases[] = {{150, 18}, {1000000, 1000000}};
  for (const auto& l : cases) {
    SCOPED_TRACE(std::to_string(l.nodes) + "/" + std::to_string(l.depth));
    std::vector<Element> want;
    referenceWalk(bg, **c, *frame, 0, l.nodes, l.depth, want);
    auto got = ax_->walkATSPITree(bg, l.nodes, l.depth, &*frame);
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      ASSERT_EQ(describeElement((*got)[i]), describeElement(want[i])) << i;
    }
    if (l.nodes > 150) {
      EXPECT_GE(got->size(), w.atLeast);
    }
  }
  // Through the operation the parent calls, with its defaults and with room for everything.
  contract::Target t;
  t.kind = "window";
  t.title = w.title;
  auto defaults = ax_->Observe(bg, t, {});
  ASSERT_TRUE(defaults.ok()) << defaults.error().text();
  if (w.atLeast > 150) {
    EXPECT_EQ(defaults->elements->size(), 150u);
    EXPECT_TRUE(defaults->truncated);
  }
  auto all = ax_->Observe(bg, t, {1000000, 1000000, false});
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_GE(all->elements->size(), w.atLeast);
  EXPECT_FALSE(all->truncated);
}

INSTANTIATE_TEST_SUITE_P(Windows, LargeTree,
                         ::testing::Values(Window{"Qel A11y Grid 400", 400},
                                           Window{"Qel A11y Grid 1000", 1000},
                                           Window{"Qel A11y Grid 5000", 5000},
                                           Window{"Qel A11y Wide", 1000},
                                           Window{"Qel A11y Deep", 60}),
                         [](const ::testing::TestParamInfo<Window>& p) {
                           std::string name;
                           for (char ch : p.param.title.substr(9)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace qel::atspi
