// The X server dies while the launched helper is capturing, listing windows and waiting for a
// clipboard owner: every request in flight gets a coded answer, and the helper goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/client.h"
#include "clipboard_fixture.h"
#include "contract/errors.h"
#include "helper_on_display.h"

namespace qel::linux_backend {
namespace {

using namespace std::chrono_literals;
using qel::testing::RawPeer;
using qel::testing::selectionOwner;
using qel::testing::waitFor;
using qel::testing::XClient;
using qel::testing::Xvfb;

// One answer in words: "ok", or "CODE: message", or "CALL FAILED: ..." when none came.
std::string Answer(client::Connection& c, const std::string& method, const std::string& params) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20s);
  ScopedCancel end(cancel);
  Result<contract::Response> r = c.Call(ctx, method, contract::Raw{params});
  if (!r.ok()) return "CALL FAILED: " + r.error().text();
  if (r->error) return r->error->code + ": " + r->error->message;
  return "ok";
}

class ServerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::Start({});
    ASSERT_TRUE(x_) << "Xvfb did not start";
    auto helper = qel::testing::launchOnDisplay(x_->display());
    ASSERT_TRUE(helper.ok()) << helper.error().text();
    helper_ = std::move(*helper);
  }

  std::unique_ptr<client::Connection> Connect() {
    auto c = helper_->Connect(Context::background());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<client::Helper> helper_;
};

TEST_F(ServerDeathTest, RequestsInFlightGetCodedAnswersAndTheHelperGoesOn) {
  auto reads = Connect(), shots = Connect(), lists = Connect();
  ASSERT_TRUE(reads && shots && lists);
  // A clipboard owner that takes requests and never answers keeps the read pending.
  auto owner = RawPeer::dial(x_->display());
  ASSERT_TRUE(owner);
  owner->own();
  auto watcher = XClient::dial(x_->display());
  ASSERT_TRUE(watcher);
  uint32_t clipboard = watcher->atom("CLIPBOARD");
  ASSERT_TRUE(waitFor([&] { return selectionOwner(*watcher, clipboard) == owner->window(); }));

  // Screenshots and listings one after another, until the first answer that comes after the
  // server is gone (or the first failure).
  std::atomic<bool> stopped{false};
  auto repeat = [&](client::Connection& c, std::string method, std::string params) {
    return std::async(std::launch::async, [&c, &stopped, method, params] {
      for (;;) {
        bool after = stopped.load();
        std::string a = Answer(c, method, params);
        if (a != "ok" || after) return a;
      }
    });
  };
  auto shot = repeat(*shots, "screenshot", R"({"target":{"kind":"display"}})");
  auto list = repeat(*lists, "windows", "{}");
  auto read = std::async(std::launch::async,
                         [&] { return Answer(*reads, "clipboard", R"({"request":{}})"); });
  ASSERT_TRUE(owner->Next(30)) << "the helper's clipboard request never came";

  x_->Stop();
  stopped = true;
  std::pair<const char*, std::future<std::string>*> answers[] = {
      {"clipboard", &read}, {"screenshot", &shot}, {"windows", &list}};
  for (auto& [method, f] : answers) {
    std::string a = f->get();
    RecordProperty(method, a);
    EXPECT_FALSE(a.starts_with("CALL FAILED")) << method << ": " << a;
    // Either an answer from before the end was noticed, or a coded error.
    EXPECT_TRUE(a == "ok" || a.find(": ") != std::string::npos) << method << ": " << a;
  }

  // Every connection still answers, and the reports say what is left.
  for (client::Connection* c : {reads.get(), shots.get(), lists.get()}) {
    EXPECT_EQ(Answer(*c, "capabilities", ""), "ok");
    EXPECT_EQ(Answer(*c, "permissions", ""), "ok");
    EXPECT_FALSE(Answer(*c, "displays", "").starts_with("CALL FAILED"));
  }
}

}  // namespace
}  // namespace qel::linux_backend
