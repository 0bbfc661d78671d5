// The MCP server driven by the official MCP TypeScript SDK client (tests/mcp/client.mjs) on a
// real desktop: Xvfb with openbox, the GTK fixture on an accessibility bus, a window that
// records its input and an xterm. The client reports what it did; this test checks the effect
// on those peers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "a11y_desktop.h"
#include "foundation/json.h"
#include "x_client.h"

namespace qel::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

std::optional<std::string> readLine(Child& c, Clock::duration wait) {
  auto [ctx, cancel] = withTimeout(Context::background(), wait);
  ScopedCancel end(cancel);
  Result<std::string> line = c.readLine(ctx);
  if (!line.ok()) return std::nullopt;
  return *line;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(McpClientTest, TheOfficialClientDrivesTheDesktop) {
  if (!std::filesystem::exists(std::filesystem::path(QEL_MCP_CLIENT).parent_path() /
                               "node_modules/@modelcontextprotocol/sdk")) {
    FAIL() << "the MCP SDK is not installed: run scripts/install-deps";
  }
  std::unique_ptr<A11yDesktop> desk = A11yDesktop::Start();
  ASSERT_TRUE(desk) << "the accessible desktop did not start";
  const std::string display = desk->display();
  std::unique_ptr<XClient> x = XClient::dial(display);
  ASSERT_TRUE(x);
  std::unique_ptr<Openbox> wm = Openbox::Start(display, *x);
  ASSERT_TRUE(wm);

  // The recorder, once openbox has framed it: its place on the screen is where the click goes.
  Spawn rs =
      onDisplay({QEL_EVENT_RECORDER, "400", "300", "100", "100", "recorder", "Recorder"}, display);
  rs.fds[1] = Stdio::pipe();
  std::unique_ptr<Child> recorder = startChild(rs);
  ASSERT_TRUE(recorder);
  std::optional<std::string> idLine = readLine(*recorder, kWait);
  ASSERT_TRUE(idLine && idLine->starts_with("0x"));
  uint32_t rid = static_cast<uint32_t>(std::stoul(*idLine, nullptr, 16));
  ASSERT_TRUE(waitFor([&] {
    std::optional<x11::Tree> t = x->Tree(rid);
    return t && t->parent != t->root;
  })) << "openbox did not frame the recorder";
  std::optional<std::pair<int16_t, int16_t>> origin = x->origin(rid);
  ASSERT_TRUE(origin);

  char tmpl[] = "/tmp/qel-mcp-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Cleanup {
    std::string d;
    ~Cleanup() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  std::string typed = dir + "/typed.txt";
  std::unique_ptr<Child> term =
      spawnOnDisplay({"xterm", "-xrm", "XTerm*allowSendEvents: true", "-T", "qel-mcp-term", "-e",
                      "/bin/sh", "-c", "stty -echo; exec cat > " + typed},
                     display);
  ASSERT_TRUE(term);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(typed); })) << "xterm did not start";

  Spawn ns{.argv = {"node", QEL_MCP_CLIENT, QEL_MCP_BINARY},
           .env = {{"DISPLAY", display},
                   {"XAUTHORITY", "/nonexistent"},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"XDG_SESSION_TYPE", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", desk->sessionAddress()},
                   {"AT_SPI_BUS_ADDRESS", desk->a11yAddress()},
                   {"QEL_RECORDER", std::to_string(origin->first) + " " +
                                        std::to_string(origin->second) + " 400 300"},
                   {"QEL_TERM", "qel-mcp-term"}},
           .fds = {{0, Stdio::null()}, {1, Stdio::pipe()}}};
  std::unique_ptr<Child> node = startChild(ns);
  ASSERT_TRUE(node);
  std::map<std::string, json::Value> steps;
  for (;;) {
    std::optional<std::string> line = readLine(*node, std::chrono::seconds(90));
    if (!line) break;
    Result<json::Value> v = json::parseFirst(*line);
    ASSERT_TRUE(v.ok()) << *line;
    steps[v->find("step")->text] = *v;
  }
  Result<int> status = node->wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(exitCode(*status), 0) << "the client failed; its reason is on standard error";
  for (const char* want :
       {"negotiation", "tools", "screenshot", "click", "drag", "scroll", "argument_errors",
        "type_text", "press", "element_at", "cancel", "read_only"}) {
    EXPECT_EQ(steps.count(want), 1u) << "the client did not finish step " << want;
  }

  // The recorder saw, at the screen points the half-size pixels stand for: the click's press
  // and release, the drag's press at its start and release at its end, and the wheel's steps.
  auto at = [&](const char* step, const char* key) {
    const json::Value& p = *steps[step].find(key);
    return p.items[0].text + " " + p.items[1].text;
  };
  if (steps.count("scroll") != 0) {
    std::vector<std::string> want = {
        "ButtonPress 1 " + at("click", "screen"), "ButtonRelease 1 " + at("click", "screen"),
        "ButtonPress 1 " + at("drag", "from"),    "ButtonRelease 1 " + at("drag", "to"),
        "ButtonPress 5 " + at("scroll", "at"),    "ButtonRelease 5 " + at("scroll", "at"),
        "ButtonPress 5 " + at("scroll", "at"),    "ButtonRelease 5 " + at("scroll", "at")};
    std::vector<std::string> seen;
    while (seen.size() < want.size()) {
      std::optional<std::string> line = readLine(*recorder, kWait);
      if (!line) break;
      std::istringstream in(*line);
      std::string type, detail, state, rx, ry;
      in >> type >> detail >> state >> rx >> ry;
      if (type == "ButtonPress" || type == "ButtonRelease") {
        seen.push_back(type + " " + detail + " " + rx + " " + ry);
      }
    }
    EXPECT_EQ(seen, want);
  }
  // The text reached the xterm, and the GTK button was pressed.
  EXPECT_TRUE(waitFor([&] { return fileText(typed) == "typed through mcp\n"; }))
      << "the xterm got " << fileText(typed);
  EXPECT_TRUE(desk->app().waitFor("clicked Press me"));
}

}  // namespace
}  // namespace qel::testing
