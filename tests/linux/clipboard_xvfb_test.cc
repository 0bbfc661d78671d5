// The clipboard service against real peers on real X servers: xclip pasting what the helper
// owns and owning what the helper reads, and a raw test owner for what xclip will not do.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "client/client.h"
#include "clipboard_fixture.h"
#include "contract/codec.h"
#include "contract/errors.h"
#include "linux/router.h"
#include "linux/x11/clipboard.h"
#include "support/outcome.h"

namespace qel::linux_backend {
namespace {

using namespace std::chrono_literals;
using qel::testing::RawPeer;
using qel::testing::runCapture;
using qel::testing::ScopedEnv;
using qel::testing::selectionOwner;
using qel::testing::waitFor;
using qel::testing::XClient;
using qel::testing::Xclip;
using qel::testing::Xvfb;
namespace code = contract::code;

constexpr char kWayland[] =
    "the Wayland clipboard needs an xdg-desktop-portal data-control session; run an X11 session "
    "or use the accessibility text surface";

size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

template <class T>
void expectCoded(const Result<T>& r, std::string_view wantCode, const std::string& want) {
  ASSERT_FALSE(r.ok()) << "succeeded where " << want << " was expected";
  const HelperError* he = r.error().helperError();
  ASSERT_NE(he, nullptr) << r.error().text();
  EXPECT_EQ(he->code, wantCode);
  EXPECT_EQ(he->message, want);
}

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override { serve({}); }

  // Starts the X server (in place of any before it) and the test client on it.
  void serve(const Xvfb::Options& o) {
    x_ = Xvfb::Start(o);
    ASSERT_TRUE(x_) << "Xvfb did not start";
    client_ = XClient::dial(display());
    ASSERT_TRUE(client_);
    clipboardAtom_ = client_->atom("CLIPBOARD");
  }

  const std::string& display() const { return x_->display(); }

  std::unique_ptr<x11::provider::Clipboard> newClipboard(std::chrono::milliseconds timeout = 3s) {
    ScopedEnv env({{"XAUTHORITY", "/nonexistent"}});
    auto conn = x11::dialX11(display());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn.ok()) return nullptr;
    auto c = x11::provider::Clipboard::New(std::move(*conn), timeout);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::unique_ptr<LinuxBackend> newBackend(const char* session = nullptr) {
    ScopedEnv env({{"DISPLAY", display().c_str()},
                   {"WAYLAND_DISPLAY", nullptr},
                   {"XDG_SESSION_TYPE", session},
                   {"XAUTHORITY", "/nonexistent"}});
    return std::make_unique<LinuxBackend>();
  }

  static Result<std::string> Get(x11::provider::Clipboard& c,
                                 std::chrono::milliseconds limit = 10s) {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    ScopedCancel end(cancel);
    return c.Get(ctx);
  }
  static Error Set(x11::provider::Clipboard& c, const std::string& text) {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    ScopedCancel end(cancel);
    return c.Set(ctx, text);
  }
  static Result<contract::ClipboardResult> Call(LinuxBackend& b, contract::ClipboardRequest req) {
    auto [ctx, cancel] = withTimeout(Context::background(), 10s);
    ScopedCancel end(cancel);
    return b.Clipboard(ctx, req);
  }

  // Waits until the server names `window` as the owner of CLIPBOARD. A write answers before
  // the server has acted on it, so every later step that depends on the owner waits here.
  bool ownedBy(uint32_t window) {
    return waitFor([&] { return selectionOwner(*client_, clipboardAtom_) == window; });
  }
  bool owned() {
    return waitFor([&] { return selectionOwner(*client_, clipboardAtom_) != 0; });
  }

  std::string paste(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = runCapture(argv, display());
    EXPECT_EQ(r.status, 0) << "xclip -o failed";
    return r.out;
  }

  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<XClient> client_;
  uint32_t clipboardAtom_ = 0;
};

// ---- the helper as owner ----

TEST_F(ClipboardTest, ReadAfterWriteComesFromOwnershipWithoutX11Traffic) {
  auto backend = newBackend();
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93";  // "héllo ✓": 7 characters, 10 bytes
  auto w = Call(*backend, {.text = text, .write = true});
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w->text, "");
  EXPECT_EQ(w->length, 0);
  // With the server grabbed by another client nothing of the helper's connection is served,
  // so an answer can only come from the text it owns.
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->grabServer();
  auto r = Call(*backend, {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text, text);
  EXPECT_EQ(r->length, 10);
  EXPECT_FALSE(r->redacted);
}

TEST_F(ClipboardTest, XclipPastesWhatTheHelperOwns) {
  auto clip = newClipboard();
  ASSERT_TRUE(clip);
  // "naïve → ok": ï is Latin-1, the arrow is not.
  ASSERT_FALSE(Set(*clip, "na\xC3\xAFve \xE2\x86\x92 ok"));
  ASSERT_TRUE(ownedBy(clip->window()));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "na\xC3\xAFve \xE2\x86\x92 ok"},
      {{"-t", "UTF8_STRING"}, "na\xC3\xAFve \xE2\x86\x92 ok"},
      {{"-t", "TEXT"}, "na\xC3\xAFve \xE2\x86\x92 ok"},
      {{"-t", "STRING"}, "na\xEFve ? ok"},
      {{"-t", "TARGETS"}, "TARGETS\nUTF8_STRING\nSTRING\nTEXT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    EXPECT_EQ(paste(c.args), c.want);
  }
}

TEST_F(ClipboardTest, MultipleIsRefusedWithPropertyNone) {
  auto clip = newClipboard();
  ASSERT_TRUE(clip);
  ASSERT_FALSE(Set(*clip, "x"));
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  struct Case {
    const char* target;
    uint32_t want;
  };
  const Case cases[] = {{"MULTIPLE", 0}, {"UTF8_STRING", peer->atom("QEL_TEST_PROP")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    peer->convert(peer->atom(c.target), peer->atom("QEL_TEST_PROP"));
    auto n = peer->Next(31);
    ASSERT_TRUE(n);
    x11::Reader ev(*n);
    EXPECT_EQ(ev.u32(8), peer->window());
    EXPECT_EQ(ev.u32(16), peer->atom(c.target));
    EXPECT_EQ(ev.u32(20), c.want);
  }
}

TEST_F(ClipboardTest, WriteLargerThanOneChangePropertyFailsAtOnce) {
  auto clip = newClipboard();
  ASSERT_TRUE(clip);
  size_t max = clip->maxPropertyBytes();
  ASSERT_GT(max, 64u);
  EXPECT_FALSE(Set(*clip, std::string(max, 'a')));
  ASSERT_TRUE(ownedBy(clip->window()));
  Error e = Set(*clip, std::string(max + 1, 'a'));
  const HelperError* he = e.helperError();
  ASSERT_NE(he, nullptr) << e.text();
  EXPECT_EQ(he->code, code::kUnsupported);
  EXPECT_EQ(he->message, "clipboard text is " + std::to_string(max + 1) +
                             " bytes and does not fit one X11 ChangeProperty (" +
                             std::to_string(max) + " bytes); an INCR transfer is not implemented");
  // The refused write left the previous text in place.
  EXPECT_EQ(paste().size(), max);
}

// ---- reading from xclip ----

TEST_F(ClipboardTest, ReadsFromXclipAfterLosingTheSelection) {
  auto clip = newClipboard();
  ASSERT_TRUE(clip);
  ASSERT_FALSE(Set(*clip, "mine"));
  ASSERT_TRUE(ownedBy(clip->window()));
  struct Case {
    const char* name;
    std::string data, target, want;
  };
  const Case cases[] = {
      {"utf8", "theirs \xE2\x9C\x93", "", "theirs \xE2\x9C\x93"},
      {"latin1 STRING only", "\xE9t\xE9", "STRING", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = Xclip::own(*client_, display(), c.data, c.target);
    ASSERT_TRUE(owner);
    // SelectionClear reaches the service asynchronously: until it has, the read is still
    // served from the old ownership.
    Result<std::string> r = std::string();
    ASSERT_TRUE(waitFor([&] {
      r = Get(*clip);
      return !r.ok() || *r != "mine";
    }));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(std::string("\xC3\xA9t\xC3\xA9").size(), 5u);
}

TEST_F(ClipboardTest, NoOwnerOffersNoTarget) {
  auto clip = newClipboard();
  ASSERT_TRUE(clip);
  expectCoded(Get(*clip), code::kInvalidTarget,
              "the clipboard owner offers neither a UTF8_STRING nor a STRING target");
}

TEST_F(ClipboardTest, XclipIncrTransferIsUnsupported) {
  auto clip = newClipboard();
  ASSERT_TRUE(clip);
  auto owner = Xclip::own(*client_, display(), std::string(1048576, 'i'));
  ASSERT_TRUE(owner);
  expectCoded(Get(*clip), code::kUnsupported,
              "the clipboard owner uses an INCR (incremental) transfer, which this helper does "
              "not implement");
}

// ---- test owners of our own ----

TEST_F(ClipboardTest, SilentOwnerTimesOutAndASecondReadIsRefused) {
  auto clip = newClipboard();  // the default 3 s, whose text is checked here
  ASSERT_TRUE(clip);
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->own();
  ASSERT_TRUE(ownedBy(peer->window()));
  auto first = std::async(std::launch::async, [&] { return Get(*clip); });
  // The request has reached the owner: the read is pending in the service.
  ASSERT_TRUE(peer->Next(30));
  expectCoded(Get(*clip), code::kUnsupported, "another clipboard read is already in progress");
  expectCoded(first.get(), code::kTimeout, "the clipboard owner did not answer within 3s");
}

TEST_F(ClipboardTest, EachStepHasItsOwnDeadline) {
  auto clip = newClipboard(300ms);
  ASSERT_TRUE(clip);
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->own();
  ASSERT_TRUE(ownedBy(peer->window()));
  auto read = std::async(std::launch::async, [&] { return Get(*clip); });
  auto req = peer->Next(30);
  ASSERT_TRUE(req);
  EXPECT_EQ(x11::Reader(*req).u32(20), peer->atom("UTF8_STRING"));
  peer->Notify(x11::Reader(*req), 0);
  // The STRING conversion is asked for and left unanswered.
  req = peer->Next(30);
  ASSERT_TRUE(req);
  EXPECT_EQ(x11::Reader(*req).u32(20), peer->atom("STRING"));
  expectCoded(read.get(), code::kTimeout, "the clipboard owner did not answer within 0.3s");
}

// What a test owner does with the helper's conversion requests, and what the read gives.
struct OwnerCase {
  const char* name;
  // Called for each SelectionRequest; false when no further request is expected.
  std::function<bool(RawPeer&, const x11::Reader&)> answer;
  std::optional<std::string> text;  // the expected text, or
  std::string_view code;            // the expected error
  std::string message;
};

TEST_F(ClipboardTest, TestOwners) {
  std::string limit(x11::provider::kMaxClipboardRead, 'm');
  limit[0] = 'A';
  limit.back() = 'Z';
  auto putText = [](const std::string& data, const char* type) {
    return [data, type](RawPeer& p, const x11::Reader& req) {
      p.changePropertyInChunks(req.u32(12), req.u32(24), p.atom(type), data);
      p.Notify(req, req.u32(24));
      return false;
    };
  };
  const OwnerCase cases[] = {
      {"refuses both targets",
       [](RawPeer& p, const x11::Reader& req) {
         p.Notify(req, 0);
         return req.u32(20) == p.atom("UTF8_STRING");
       },
       std::nullopt, code::kInvalidTarget,
       "the clipboard owner offers neither a UTF8_STRING nor a STRING target"},
      // Every owner answers through SendEvent, so the event arrives with its top bit set.
      {"answers through SendEvent",
       putText("sent \xE2\x9C\x89", "UTF8_STRING"),
       "sent \xE2\x9C\x89",
       {},
       ""},
      {"offers only STRING",
       [](RawPeer& p, const x11::Reader& req) {
         if (req.u32(20) != p.atom("STRING")) {
           p.Notify(req, 0);
           return true;
         }
         p.ChangeProperty(req.u32(12), req.u32(24), p.atom("STRING"), 8, "\xE9t\xE9");
         p.Notify(req, req.u32(24));
         return false;
       },
       "\xC3\xA9t\xC3\xA9",
       {},
       ""},
      {"writes 32-bit values",
       [](RawPeer& p, const x11::Reader& req) {
         p.ChangeProperty(req.u32(12), req.u32(24), p.atom("ATOM"), 32,
                          x11::Writer().u32(1).u32(2).data());
         p.Notify(req, req.u32(24));
         return false;
       },
       std::nullopt, code::kInvalidTarget,
       "the clipboard property carries 32-bit values; text is 8-bit"},
      {"exactly the read limit", putText(limit, "UTF8_STRING"), limit, {}, ""},
      {"one byte over the limit", putText(limit + "!", "UTF8_STRING"), std::nullopt,
       code::kUnsupported, "the clipboard text exceeds 8388608 bytes"},
  };
  // Writing 8 MiB in appends may take the owner longer than the default step deadline on a
  // loaded machine; deadlines have tests of their own.
  auto clip = newClipboard(20s);
  ASSERT_TRUE(clip);
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->own();
  ASSERT_TRUE(ownedBy(peer->window()));
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = std::async(std::launch::async, [&] { return Get(*clip, 20s); });
    for (bool more = true; more;) {
      auto req = peer->Next(30);
      ASSERT_TRUE(req);
      x11::Reader r(*req);
      EXPECT_EQ(r.u32(12), clip->window());
      EXPECT_EQ(r.u32(24), peer->atom("QEL_CLIPBOARD"));
      more = c.answer(*peer, r);
    }
    auto got = read.get();
    if (c.text) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), c.text->size());
      EXPECT_TRUE(*got == *c.text);
    } else {
      expectCoded(got, c.code, c.message);
    }
  }
}

// A read that timed out leaves its owner's answer to come. When it comes during the next read,
// from another owner, it must not be taken for that owner's answer, nor its data for that
// owner's data, whichever of the two owners writes first.
TEST_F(ClipboardTest, ALateAnswerToAnAbandonedReadIsNotTakenForTheNextOne) {
  struct Case {
    const char* name;
    bool newOwnerWritesFirst;  // else the late owner answers wholly before it
  };
  const Case cases[] = {{"the late answer comes first", false},
                        {"the late owner writes between the new owner's data and answer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clip = newClipboard(300ms);
    ASSERT_TRUE(clip);
    auto slow = RawPeer::dial(display());
    ASSERT_TRUE(slow);
    slow->own();
    ASSERT_TRUE(ownedBy(slow->window()));
    auto first = std::async(std::launch::async, [&] { return Get(*clip); });
    auto late = slow->Next(30);
    ASSERT_TRUE(late);
    expectCoded(first.get(), code::kTimeout, "the clipboard owner did not answer within 0.3s");

    auto next = RawPeer::dial(display());
    ASSERT_TRUE(next);
    next->own();
    ASSERT_TRUE(ownedBy(next->window()));
    auto second = std::async(std::launch::async, [&] { return Get(*clip); });
    auto req = next->Next(30);
    ASSERT_TRUE(req);
    x11::Reader lateReq(*late), nextReq(*req);
    if (c.newOwnerWritesFirst) {
      next->ChangeProperty(nextReq.u32(12), nextReq.u32(24), next->atom("UTF8_STRING"), 8,
                           "the new owner's text");
      ASSERT_TRUE(next->sync());
    }
    slow->ChangeProperty(lateReq.u32(12), lateReq.u32(24), slow->atom("UTF8_STRING"), 8,
                         "the old owner's text");
    slow->Notify(lateReq, lateReq.u32(24));
    // The service has handled the late answer before the new owner's comes.
    ASSERT_TRUE(slow->askThrough(clip->window()));
    if (!c.newOwnerWritesFirst) {
      next->ChangeProperty(nextReq.u32(12), nextReq.u32(24), next->atom("UTF8_STRING"), 8,
                           "the new owner's text");
    }
    next->Notify(nextReq, nextReq.u32(24));
    Result<std::string> got = second.get();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, "the new owner's text");
  }
}

// ---- lifecycle ----

TEST_F(ClipboardTest, ServerDeathFailsThePendingRead) {
  auto clip = newClipboard(20s);
  ASSERT_TRUE(clip);
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->own();
  ASSERT_TRUE(ownedBy(peer->window()));
  auto read = std::async(std::launch::async, [&] { return Get(*clip, 20s); });
  ASSERT_TRUE(peer->Next(30));
  x_->Stop();
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "the X11 clipboard connection is closed");
  EXPECT_TRUE(r.error().is(x11::provider::errClipboardClosed()));
  // The stopped service refuses at once.
  EXPECT_TRUE(Set(*clip, "x").is(x11::provider::errClipboardClosed()));
}

TEST_F(ClipboardTest, BackendReplacesTheServiceAfterTheServerComesBack) {
  // The server must come back on its number. A number it picked itself is the lowest that was
  // free, which a server started meanwhile by a test running beside this one would take; one
  // far above those (and above the dead displays of other tests) stays free.
  client_.reset();
  serve({.args = {Xvfb::unusedDisplay(400, 600)}});
  ASSERT_FALSE(HasFatalFailure());
  std::string number = display().substr(1);
  auto backend = newBackend();
  // A first read with no owner makes the service; it does not own CLIPBOARD, so the pending
  // read below cannot be served from a stale ownership.
  auto none = Call(*backend, {});
  ASSERT_FALSE(none.ok());
  ASSERT_NE(none.error().helperError(), nullptr) << none.error().text();
  EXPECT_EQ(none.error().helperError()->code, code::kInvalidTarget);
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->own();
  ASSERT_TRUE(ownedBy(peer->window()));
  auto read = std::async(std::launch::async, [&] { return Call(*backend, {}); });
  ASSERT_TRUE(peer->Next(30));
  peer.reset();
  client_.reset();
  x_->Stop();
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(x11::provider::errClipboardClosed())) << r.error().text();

  // No server: the dropped service cannot be replaced yet.
  auto down = Call(*backend, {});
  ASSERT_FALSE(down.ok());
  ASSERT_NE(down.error().helperError(), nullptr) << down.error().text();
  EXPECT_EQ(down.error().helperError()->code, code::kUnsupported);
  EXPECT_THAT(down.error().helperError()->message,
              ::testing::StartsWith("the X11 clipboard is unavailable: "));

  serve({.args = {":" + number}});
  ASSERT_FALSE(HasFatalFailure()) << "Xvfb did not start again on :" << number;
  ASSERT_EQ(display(), ":" + number);
  auto w = Call(*backend, {.text = "after", .write = true});
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_TRUE(owned());
  EXPECT_EQ(paste(), "after");
}

TEST_F(ClipboardTest, CloseIsIdempotentWakesCallersAndEndsItsThreads) {
  size_t before = threadCount();
  auto clip = newClipboard(20s);
  ASSERT_TRUE(clip);
  EXPECT_EQ(threadCount(), before + 2);
  auto peer = RawPeer::dial(display());
  ASSERT_TRUE(peer);
  peer->own();
  ASSERT_TRUE(ownedBy(peer->window()));
  auto read = std::async(std::launch::async, [&] { return Get(*clip, 20s); });
  ASSERT_TRUE(peer->Next(30));
  clip->Close();
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(x11::provider::errClipboardClosed())) << r.error().text();
  clip->Close();
  EXPECT_TRUE(Get(*clip).error().is(x11::provider::errClipboardClosed()));
  EXPECT_TRUE(Set(*clip, "x").is(x11::provider::errClipboardClosed()));
  clip.reset();
  EXPECT_EQ(threadCount(), before);
}

TEST_F(ClipboardTest, WaylandSessionRefusesBothWays) {
  auto backend = newBackend("wayland");
  expectCoded(Call(*backend, {}), code::kUnsupported, kWayland);
  expectCoded(Call(*backend, {.text = "x", .write = true}), code::kUnsupported, kWayland);
  EXPECT_EQ(selectionOwner(*client_, clipboardAtom_), 0u);
}

// ---- end to end through the launched helper ----

using Reply = qel::testing::Outcome<contract::ClipboardResult>;

class ClipboardHelperTest : public ClipboardTest {
 protected:
  void Launch(const std::string& session) {
    client::Helper::Options o;
    o.binary = QEL_HELPER_BINARY;
    o.stderrPath = "/dev/null";
    o.env = {"DISPLAY=" + display(), "XAUTHORITY=/nonexistent", "WAYLAND_DISPLAY",
             session.empty() ? "XDG_SESSION_TYPE" : "XDG_SESSION_TYPE=" + session};
    auto helper = client::Helper::Launch(o);
    ASSERT_TRUE(helper.ok()) << helper.error().text();
    helper_ = std::move(*helper);
    auto conn = helper_->Connect(Context::background());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    conn_ = std::move(*conn);
  }

  Reply clip(const std::string& params, bool grant) {
    auto [ctx, cancel] = withTimeout(Context::background(), 20s);
    ScopedCancel end(cancel);
    auto resp = grant ? conn_->CallWithGrant(ctx, "clipboard", contract::Raw{params})
                      : conn_->Call(ctx, "clipboard", contract::Raw{params});
    return qel::testing::outcomeOf<contract::ClipboardResult>(resp);
  }

  std::unique_ptr<client::Helper> helper_;
  std::unique_ptr<client::Connection> conn_;
};

constexpr char kWrite[] = R"({"request":{"text":"gr\u00e2ce","write":true}})";
constexpr char kRead[] = R"({"request":{}})";

TEST_F(ClipboardHelperTest, WriteNeedsAGrantAndReadDoesNot) {
  Launch("");
  Reply denied = clip(kWrite, false);
  EXPECT_EQ(denied.code, code::kApprovalInvalid);
  EXPECT_EQ(denied.message, "approval grant validation failed");
  EXPECT_EQ(selectionOwner(*client_, clipboardAtom_), 0u);

  Reply written = clip(kWrite, true);
  ASSERT_TRUE(written.result) << written.code << " " << written.message;
  EXPECT_EQ(written.result->length, 0);
  ASSERT_TRUE(owned());
  EXPECT_EQ(paste(),
            "gr\xC3\xA2"
            "ce");

  Reply read = clip(kRead, false);
  ASSERT_TRUE(read.result) << read.code << " " << read.message;
  EXPECT_EQ(read.result->text,
            "gr\xC3\xA2"
            "ce");
  EXPECT_EQ(read.result->length, 6);

  auto owner = Xclip::own(*client_, display(), "from xclip");
  ASSERT_TRUE(owner);
  // SelectionClear reaches the helper asynchronously: until it has, the read is still served
  // from the text it owned.
  const std::string mine =
      "gr\xC3\xA2"
      "ce";
  ASSERT_TRUE(waitFor([&] {
    read = clip(kRead, false);
    return !read.result || read.result->text != mine;
  }));
  ASSERT_TRUE(read.result) << read.code << " " << read.message;
  EXPECT_EQ(read.result->text, "from xclip");
  EXPECT_EQ(read.result->length, 10);
}

TEST_F(ClipboardHelperTest, WaylandSessionRefusesBothWays) {
  Launch("wayland");
  // On a Wayland session the permission gate in front of the backend refuses first.
  Reply read = clip(kRead, false);
  EXPECT_EQ(read.code, code::kUnsupported);
  EXPECT_EQ(read.message, "clipboard_read is unsupported");
  Reply denied = clip(kWrite, false);
  EXPECT_EQ(denied.code, code::kApprovalInvalid);
  Reply write = clip(kWrite, true);
  EXPECT_EQ(write.code, code::kUnsupported);
  EXPECT_EQ(write.message, "clipboard_write is unsupported");
  EXPECT_EQ(selectionOwner(*client_, clipboardAtom_), 0u);
}

}  // namespace
}  // namespace qel::linux_backend
