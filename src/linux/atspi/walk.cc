// The observation walk. Its result is defined by a plain depth-first walk that reads one node
// at a time (pre-order, both limits, references issued in that order); a cross-process round
// trip per read would make it slow, so the reads are issued ahead and concurrently:
//
// - all reads of a node go out together, and all children of a node are fetched at once;
// - whenever the walk waits, it looks at what has arrived meanwhile and fetches the children of
//   nodes whose child lists are known, and the text of nodes whose character count is known,
//   up to kAhead nodes ahead of the walk, so that deep and wide parts of the tree are read in
//   parallel;
// - the elements themselves are built, numbered and cut at the limits strictly in the order of
//   the plain walk, from the replies, so the output is exactly that walk's output.
//
// Reads issued ahead of a part of the tree that the limits then exclude are dropped unread.
// Neither the walk nor the dropping recurses, so a tree's depth never reaches the thread's stack.
#include <list>
#include <memory>

#include "linux/atspi/accessibility.h"

namespace qel::atspi {

namespace {

// How many nodes may be fetched ahead of the walk.
constexpr int64_t kAhead = 256;

struct Node {
  atspiAddress addr;
  int64_t depth = 0;
  dbus::Pending getall, role, states, actions, count, children, text;

  bool propsDone = false;
  Result<atspiNodeProps> props = Error::make("not read");
  bool countDone = false;
  int32_t textEnd = 0;
  bool textIssued = false;
  bool kidsDone = false;
  Result<std::vector<atspiAddress>> kidAddrs = Error::make("not read");
  bool kidsIssued = false;
  bool visited = false;
  std::vector<std::unique_ptr<Node>> kids;
  // Its place among the nodes with reads still to issue; a list, because looking ahead adds
  // children to it while walking it, and a node leaves it from anywhere in constant time.
  bool listed = false;
  std::list<Node*>::iterator place;
};

class Walker {
 public:
  Walker(const Context& ctx, Conn& c, Accessibility& reg, int64_t nodeLimit, int64_t depthLimit,
         std::vector<contract::Element>& out)
      : ctx_(ctx), c_(c), reg_(reg), limit_(nodeLimit), depthLimit_(depthLimit), out_(out) {}

  void walkRoot(const atspiAddress& a) {
    if (!admit(0)) return;
    std::unique_ptr<Node> root = fetch(a, 0);
    // The path from the root to the node being visited, each with its next child to visit.
    struct Step {
      Node* node;
      size_t next;
    };
    std::vector<Step> path;
    if (visit(*root)) path.push_back({root.get(), 0});
    while (!path.empty()) {
      Node& n = *path.back().node;
      size_t i = path.back().next++;
      if (i < n.kids.size() && !full()) {
        Node& kid = *n.kids[i];
        if (admit(kid.depth) && visit(kid)) path.push_back({&kid, 0});
        continue;
      }
      // What the limits left unvisited is dropped with its calls.
      for (auto& kid : n.kids) drop(*kid);
      n.kids.clear();
      path.pop_back();
    }
    drop(*root);
  }

 private:
  bool full() const { return static_cast<int64_t>(out_.size()) >= limit_; }
  bool admit(int64_t depth) const { return !full() && depth <= depthLimit_ && !ctx_.done(); }

  std::unique_ptr<Node> fetch(const atspiAddress& a, int64_t depth) {
    auto n = std::make_unique<Node>();
    n->addr = a;
    n->depth = depth;
    n->getall = c_.send(callGetAll(a));
    n->role = c_.send(callRoleName(a));
    n->states = c_.send(callState(a));
    n->actions = c_.send(callActions(a));
    n->count = c_.send(callCharacterCount(a));
    n->children = c_.send(callChildren(a));
    ahead_++;
    n->place = frontier_.insert(frontier_.end(), n.get());
    n->listed = true;
    return n;
  }

  // Waits for one reply; when it had to wait, other replies have come in meanwhile, so it
  // looks ahead.
  Result<dbus::Body> await(dbus::Pending& p) {
    if (p.ready()) return p.wait(ctx_);
    // Give the application more to do before sleeping, and more again on waking.
    lookAhead();
    Result<dbus::Body> r = p.wait(ctx_);
    lookAhead();
    return r;
  }

  // The harvests take what has arrived (or, blocking, wait for it) without looking ahead, so
  // that looking ahead never re-enters them.
  void harvestProps(Node& n, bool block) {
    if (n.propsDone) return;
    if (!block && !(n.getall.ready() && n.role.ready() && n.states.ready())) return;
    n.props = decodeGetAll(n.getall.wait(ctx_));
    if (n.props) {
      n.props->Role = decodeRoleName(n.role.wait(ctx_));
      n.props->States = decodeStates(n.states.wait(ctx_));
    }
    n.propsDone = true;
  }

  void harvestCount(Node& n, bool block) {
    if (n.countDone) return;
    if (!block && !n.count.ready()) return;
    n.textEnd = decodeCharacterCount(n.count.wait(ctx_));
    n.countDone = true;
  }

  void harvestKids(Node& n, bool block) {
    if (n.kidsDone) return;
    if (!block && !n.children.ready()) return;
    n.kidAddrs = decodeChildren(n.children.wait(ctx_), n.addr);
    n.kidsDone = true;
  }

  // The text is asked for only once the node is known not to hold a secret.
  void issueText(Node& n) {
    if (n.textIssued || !n.propsDone || !n.countDone) return;
    n.textIssued = true;
    if (!n.props || n.textEnd <= 0 || atspiIsProtected(n.props->Role, n.props->Name)) return;
    n.text = c_.send(callText(n.addr, n.textEnd));
  }

  void issueKids(Node& n) {
    if (n.kidsIssued || !n.kidsDone) return;
    n.kidsIssued = true;
    if (!n.kidAddrs || n.depth + 1 > depthLimit_) return;
    for (const auto& a : *n.kidAddrs) n.kids.push_back(fetch(a, n.depth + 1));
  }

  // Children it issues join the end of the list and are looked at in the same pass.
  void lookAhead() {
    for (auto it = frontier_.begin(); it != frontier_.end();) {
      Node& n = **it;
      harvestProps(n, false);
      harvestCount(n, false);
      issueText(n);
      harvestKids(n, false);
      if (!n.kidsIssued && n.kidsDone && ahead_ < kAhead) issueKids(n);
      if (n.textIssued && n.kidsIssued) {
        n.listed = false;
        it = frontier_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forget(Node& n) {
    if (!n.listed) return;
    frontier_.erase(n.place);
    n.listed = false;
  }

  // Reads one node and emits its element; true when its children are to be walked.
  bool visit(Node& n) {
    n.visited = true;
    ahead_--;
    if (!n.propsDone && !(n.getall.ready() && n.role.ready() && n.states.ready())) {
      lookAhead();
      harvestProps(n, true);
      lookAhead();
    }
    harvestProps(n, true);
    if (!n.props) {
      forget(n);
      return false;
    }
    const atspiNodeProps& p = *n.props;
    if (!p.Role.empty() || !p.Name.empty() || !p.Description.empty()) {
      contract::Element e = atspiElementFromProps(p, decodeActions(await(n.actions)));
      e.ref = reg_.registerElem(n.addr);
      if (!e.protected_) {
        if (!n.countDone && !n.count.ready()) {
          lookAhead();
          harvestCount(n, true);
          lookAhead();
        }
        harvestCount(n, true);
        issueText(n);
        if (n.textEnd > 0) e.value = decodeText(await(n.text));
      }
      if (e.name.empty()) e.name = p.Description;
      out_.push_back(std::move(e));
    }
    if (!n.kidsDone && !n.children.ready()) {
      lookAhead();
      harvestKids(n, true);
      lookAhead();
    }
    harvestKids(n, true);
    harvestCount(n, false);
    issueText(n);
    issueKids(n);
    forget(n);
    return n.kidAddrs.ok();
  }

  void drop(Node& root) {
    std::vector<Node*> todo{&root};
    while (!todo.empty()) {
      Node& n = *todo.back();
      todo.pop_back();
      if (!n.visited) {
        n.visited = true;
        ahead_--;
      }
      forget(n);
      for (auto& kid : n.kids) todo.push_back(kid.get());
    }
  }

  const Context& ctx_;
  Conn& c_;
  Accessibility& reg_;
  int64_t limit_, depthLimit_;
  std::vector<contract::Element>& out_;
  int64_t ahead_ = 0;
  std::list<Node*> frontier_;
};

}  // namespace

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(const Context& ctx,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start) {
  auto conn = a11yBusOrErr(ctx);
  if (!conn) return conn.error();
  AppContexts apps(ctx, **conn);
  return walkATSPITree(apps, nodeLimit, depthLimit, start);
}

Result<std::vector<contract::Element>> Accessibility::walkATSPITree(AppContexts& apps,
                                                                    int64_t nodeLimit,
                                                                    int64_t depthLimit,
                                                                    const atspiAddress* start) {
  apps.nextStep();
  auto conn = a11yBusOrErr(apps.request());
  if (!conn) return conn.error();
  std::vector<contract::Element> out;
  // Each application is walked under its own context: one that stops answering ends only its
  // own part of the walk, and the walk goes on with the next.
  auto walk = [&](const atspiAddress& root) {
    Walker w(apps.of(root.bus), **conn, *this, nodeLimit, depthLimit, out);
    w.walkRoot(root);
  };
  if (start) {
    walk(*start);
    return out;
  }
  auto roots = atspiApps(apps.request(), **conn, &apps);
  if (!roots) return roots.error();
  for (const auto& root : *roots) {
    if (static_cast<int64_t>(out.size()) >= nodeLimit) break;
    walk(root);
  }
  return out;
}

}  // namespace qel::atspi
