// The observation walk over a synthetic tree: the input gives the tree's shape (wide, deep or
// both), each node's replies and failures, the limits, and the order in which the replies
// arrive. Whatever that order, the walk that reads ahead must give exactly the elements, values
// and references of the plain walk that reads one node at a time, and (under the sanitizers)
// touch nothing it has let go.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contract/codec.h"
#include "linux/atspi/walker.h"

namespace {

using qel::Context;
using qel::Error;
using qel::Result;
using qel::atspi::atspiAddress;
using qel::dbus::Body;
using qel::dbus::Value;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_, at_ = 0;
};

struct FakeNode {
  std::string role, name, text;
  bool propsFail = false, kidsFail = false, noActions = false;
  int32_t chars = 0;
  std::vector<size_t> kids;
};

constexpr size_t kMaxNodes = 800;
const char* const kRoles[] = {"push button", "label", "password text", "",      "frame",
                              "text",        "panel", "check box",     "filler"};
const char* const kBus = ":1.7";

// Nodes in breadth-first order, node 0 the root; a node's child count comes from the input,
// now and then a whole run of children at once.
std::vector<FakeNode> buildTree(Input& in) {
  std::vector<FakeNode> nodes(1);
  for (size_t i = 0; i < nodes.size() && !in.empty(); ++i) {
    uint8_t shape = in.byte();
    FakeNode& n = nodes[i];
    n.role = kRoles[shape % std::size(kRoles)];
    n.name = (shape & 0x10) ? "" : "node " + std::to_string(i);
    n.propsFail = (shape & 0xE0) == 0xE0;
    n.kidsFail = (shape & 0xE0) == 0xC0;
    n.noActions = (shape & 0x08) != 0;
    uint8_t chars = in.byte();
    n.chars = chars < 200 ? chars % 8 : -1;
    n.text = std::string(static_cast<size_t>(std::max(n.chars, 0)), 'x');
    uint8_t count = in.byte();
    size_t kids = count < 240 ? count % 5 : static_cast<size_t>(count - 239) * 40;
    for (size_t k = 0; k < kids && nodes.size() < kMaxNodes; ++k) {
      nodes[i].kids.push_back(nodes.size());
      nodes.emplace_back();
    }
  }
  return nodes;
}

size_t indexOf(const std::string& path) {
  return std::stoul(path.substr(2));
}

Body body(Value v) {
  Body b;
  b.args.push_back(std::move(v));
  return b;
}

// What the application answers to one call.
Result<Body> answer(const std::vector<FakeNode>& tree, const qel::dbus::Call& call) {
  const FakeNode& n = tree.at(indexOf(call.path));
  const std::string& m = call.member;
  if (m == "GetAll") {
    if (n.propsFail) return Error::make("no such object");
    return body(
        Value::vardict({{"Name", Value::string(n.name)},
                        {"Description", Value::string("")},
                        {"ChildCount", Value::int32(static_cast<int32_t>(n.kids.size()))}}));
  }
  if (m == "GetRoleName") return body(Value::string(n.role));
  if (m == "GetState") return body(Value::array("u", {Value::uint32(1u << 8)}));
  if (m == "GetActions") {
    if (n.noActions) return Error::make("no Action interface");
    return body(Value::array("(sss)", {Value::structure({Value::string("press"), Value::string(""),
                                                         Value::string("")})}));
  }
  if (m == "Get") {
    if (n.chars < 0) return Error::make("no Text interface");
    return body(Value::variant(Value::int32(n.chars)));
  }
  if (m == "GetText") return body(Value::string(n.text));
  if (m == "GetChildren") {
    if (n.kidsFail) return Error::make("the application is gone");
    std::vector<Value> refs;
    for (size_t k : n.kids) {
      refs.push_back(
          Value::structure({Value::string(kBus), Value::objectPath("/n" + std::to_string(k))}));
    }
    return body(Value::array("(so)", std::move(refs)));
  }
  std::abort();  // a call the walk never makes
}

// Replies that arrive after a number of looks that the input decides.
class FakeReads {
 public:
  struct State {
    Result<Body> reply = Error::make("unset");
    int polls = 0;
    bool taken = false;
  };
  class Pending {
   public:
    Pending() = default;
    explicit Pending(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool ready() const { return s_ && s_->polls-- <= 0; }
    bool arrived(const Context&, qel::Clock::duration) { return true; }
    Result<Body> wait(const Context&) {
      if (!s_) std::abort();  // waited for a call never sent
      s_->taken = true;
      return s_->reply;
    }

   private:
    std::shared_ptr<State> s_;
  };

  FakeReads(const std::vector<FakeNode>& tree, Input& order) : tree_(tree), order_(order) {}
  Pending send(const qel::dbus::Call& call) {
    auto s = std::make_shared<State>();
    s->reply = answer(tree_, call);
    s->polls = order_.byte() % 6;
    return Pending(std::move(s));
  }
  std::string registerElem(const atspiAddress&) { return "e" + std::to_string(++refs_); }
  // Every reply comes: the application is never waited for, nor silent.
  void mark() { std::abort(); }
  bool working() { std::abort(); }
  void silent() { std::abort(); }

 private:
  const std::vector<FakeNode>& tree_;
  Input& order_;
  int refs_ = 0;
};

// The plain walk, one read at a time.
struct PlainWalk {
  const std::vector<FakeNode>& tree;
  int64_t limit, depthLimit;
  std::vector<qel::contract::Element> out;
  int refs = 0;

  Result<Body> read(const qel::dbus::Call& c) { return answer(tree, c); }

  void walk(const atspiAddress& a, int64_t depth) {
    using namespace qel::atspi;  // NOLINT(build/namespaces)
    if (static_cast<int64_t>(out.size()) >= limit || depth > depthLimit) return;
    Result<atspiNodeProps> p = decodeGetAll(read(callGetAll(a)));
    if (!p.ok()) return;
    p->Role = decodeRoleName(read(callRoleName(a)));
    p->States = decodeStates(read(callState(a)));
    if (!p->Role.empty() || !p->Name.empty() || !p->Description.empty()) {
      qel::contract::Element e = atspiElementFromProps(*p, decodeActions(read(callActions(a))));
      e.ref = "e" + std::to_string(++refs);
      if (!e.protected_) {
        int32_t end = decodeCharacterCount(read(callCharacterCount(a)));
        if (end > 0) e.value = decodeText(read(callText(a, end)));
      }
      if (e.name.empty()) e.name = p->Description;
      out.push_back(std::move(e));
    }
    Result<std::vector<atspiAddress>> kids = decodeChildren(read(callChildren(a)), a);
    if (!kids.ok()) return;
    for (const auto& k : *kids) {
      if (static_cast<int64_t>(out.size()) >= limit) break;
      walk(k, depth + 1);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto limit = static_cast<int64_t>(in.byte()) * 8 - 8;  // -8 to 2032
  auto depthLimit = static_cast<int64_t>(in.byte() % 70) - 1;
  std::vector<FakeNode> tree = buildTree(in);
  atspiAddress root{kBus, "/n0"};

  PlainWalk plain{tree, limit, depthLimit, {}};
  // Deep trees recurse here, not in the walk under test; the tree's size bounds it.
  plain.walk(root, 0);

  FakeReads reads(tree, in);
  std::vector<qel::contract::Element> got;
  Context bg = Context::background();  // the walk keeps a reference to it
  qel::atspi::Walker<FakeReads> w(bg, reads, limit, depthLimit, std::chrono::hours(1), got);
  w.walkRoot(root);

  if (got.size() != plain.out.size()) std::abort();
  for (size_t i = 0; i < got.size(); ++i) {
    if (qel::contract::encode(got[i]).value() != qel::contract::encode(plain.out[i]).value()) {
      std::abort();
    }
  }
  return 0;
}
