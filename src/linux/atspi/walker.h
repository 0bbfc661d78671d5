// The observation walk over the reads of one accessibility bus. Its result is defined by a
// plain depth-first walk that reads one node at a time (pre-order, both limits, references
// issued in that order); a cross-process round trip per read would make it slow, so the reads
// are issued ahead and concurrently:
//
// - all reads of a node go out together, and all children of a node are fetched at once;
// - whenever the walk waits, it looks at what has arrived meanwhile and fetches the children of
//   nodes whose child lists are known, and the text of nodes whose character count is known,
//   up to kWalkAhead nodes ahead of the walk, so that deep and wide parts of the tree are read in
//   parallel;
// - the elements themselves are built, numbered and cut at the limits strictly in the order of
//   the plain walk, from the replies, so the output is exactly that walk's output.
//
// Reads issued ahead of a part of the tree that the limits then exclude are dropped unread.
// Neither the walk nor the dropping recurses, so a tree's depth never reaches the thread's stack.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <vector>

#include "contract/records.h"
#include "linux/atspi/nodes.h"

namespace qel::atspi {

// How many nodes may be fetched ahead of the walk.
inline constexpr int64_t kWalkAhead = 256;

// What a walk adds to the plain one: `visibleOnly` leaves out every node that is not showing on
// screen, with its subtree (application roots, which never show, excepted); `bounds` gives
// each element its extents in screen coordinates. Without either, the walk is the plain one,
// call for call.
struct WalkOptions {
  bool visibleOnly = false;
  bool bounds = false;
  // Whether the application marks what is on screen as showing; when it does not, the
  // visible state stands in for it.
  bool showingReported = true;
};

template <class Pending>
struct WalkNode {
  atspiAddress addr;
  int64_t depth = 0;
  Pending getall, role, states, actions, count, children, text, extents;

  bool propsDone = false;
  Result<atspiNodeProps> props = Error::make("not read");
  bool countDone = false;
  int32_t textEnd = 0;
  bool textIssued = false;
  bool kidsDone = false;
  Result<std::vector<atspiAddress>> kidAddrs = Error::make("not read");
  bool kidsIssued = false;
  bool visited = false;
  std::vector<std::unique_ptr<WalkNode>> kids;
  // Its place among the nodes with reads still to issue; a list, because looking ahead adds
  // children to it while walking it, and a node leaves it from anywhere in constant time.
  bool listed = false;
  typename std::list<WalkNode*>::iterator place;
};

// `Reads` sends the calls and numbers the elements: `Reads::Pending send(dbus::Call)`, whose
// result has `ready()`, `wait(ctx)` and `arrived(ctx, within)` as dbus::Pending has, and
// `registerElem(address)`.
//
// An application answers its calls in order, so the oldest call waited for comes back soon
// unless the application is busy (making the accessible objects of a large window, say) or has
// stopped. One unanswered for `answerLimit` is waited for further only while the application
// is seen at work (`Reads::mark()`, then `Reads::working()`: it used processor time since);
// otherwise the walk of that application ends there, and `Reads::silent()` is told.
template <class Reads>
class Walker {
  using Node = WalkNode<typename Reads::Pending>;

 public:
  Walker(const Context& ctx, Reads& reads, int64_t nodeLimit, int64_t depthLimit,
         std::chrono::milliseconds answerLimit, std::vector<contract::Element>& out,
         WalkOptions options = {})
      : ctx_(ctx),
        reads_(reads),
        limit_(nodeLimit),
        depthLimit_(depthLimit),
        answerLimit_(answerLimit),
        options_(options),
        out_(out) {}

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
  bool admit(int64_t depth) const {
    return !full() && depth <= depthLimit_ && !ctx_.done() && !silent_;
  }

  // One reply: at once when it has arrived, else for as long as the application answers or
  // works.
  Result<dbus::Body> take(typename Reads::Pending& p) {
    if (p.ready()) return p.wait(ctx_);
    if (silent_) return Error::make("the application stopped answering");
    std::chrono::milliseconds slice = answerLimit_;
    bool marked = false;
    for (;;) {
      if (p.arrived(ctx_, slice) || ctx_.done()) return p.wait(ctx_);
      if (marked && !reads_.working()) {
        silent_ = true;
        reads_.silent();
        return Error::make("the application stopped answering");
      }
      reads_.mark();
      marked = true;
      slice = answerLimit_ / 3;
    }
  }

  std::unique_ptr<Node> fetch(const atspiAddress& a, int64_t depth) {
    auto n = std::make_unique<Node>();
    n->addr = a;
    n->depth = depth;
    n->getall = reads_.send(callGetAll(a));
    n->role = reads_.send(callRoleName(a));
    n->states = reads_.send(callState(a));
    n->actions = reads_.send(callActions(a));
    n->count = reads_.send(callCharacterCount(a));
    n->children = reads_.send(callChildren(a));
    if (options_.bounds) n->extents = reads_.send(callExtents(a));
    ahead_++;
    n->place = frontier_.insert(frontier_.end(), n.get());
    n->listed = true;
    return n;
  }

  // Waits for one reply; when it had to wait, other replies have come in meanwhile, so it
  // looks ahead.
  Result<dbus::Body> await(typename Reads::Pending& p) {
    if (p.ready()) return p.wait(ctx_);
    // Give the application more to do before sleeping, and more again on waking.
    lookAhead();
    Result<dbus::Body> r = take(p);
    lookAhead();
    return r;
  }

  // The harvests take what has arrived (or, blocking, wait for it) without looking ahead, so
  // that looking ahead never re-enters them.
  void harvestProps(Node& n, bool block) {
    if (n.propsDone) return;
    if (!block && !(n.getall.ready() && n.role.ready() && n.states.ready())) return;
    n.props = decodeGetAll(take(n.getall));
    if (n.props) {
      n.props->Role = decodeRoleName(take(n.role));
      n.props->States = decodeStates(take(n.states));
    }
    n.propsDone = true;
  }

  void harvestCount(Node& n, bool block) {
    if (n.countDone) return;
    if (!block && !n.count.ready()) return;
    n.textEnd = decodeCharacterCount(take(n.count));
    n.countDone = true;
  }

  void harvestKids(Node& n, bool block) {
    if (n.kidsDone) return;
    if (!block && !n.children.ready()) return;
    n.kidAddrs = decodeChildren(take(n.children), n.addr);
    n.kidsDone = true;
  }

  // The text is asked for only once the node is known not to hold a secret.
  void issueText(Node& n) {
    if (n.textIssued || !n.propsDone || !n.countDone) return;
    n.textIssued = true;
    if (!n.props || n.textEnd <= 0 || atspiIsProtected(n.props->Role, n.props->Name)) return;
    n.text = reads_.send(callText(n.addr, n.textEnd));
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
      if (!n.kidsIssued && n.kidsDone && ahead_ < kWalkAhead) issueKids(n);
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
    if (options_.visibleOnly && p.Role != "application" &&
        !atspiHasState(p.States, options_.showingReported ? state::kShowing : state::kVisible)) {
      forget(n);
      return false;
    }
    if (!p.Role.empty() || !p.Name.empty() || !p.Description.empty()) {
      contract::Element e = atspiElementFromProps(p, actionNames(n));
      e.ref = reads_.registerElem(n.addr);
      if (options_.bounds) e.bounds = decodeExtents(await(n.extents));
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

  // The offered action names; names that say nothing are asked for again by index.
  std::vector<std::string> actionNames(Node& n) {
    std::vector<std::string> list = decodeActionList(await(n.actions));
    std::vector<std::pair<size_t, typename Reads::Pending>> asks;
    for (size_t i = 0; i < list.size(); i++) {
      if (unusableActionName(list[i])) {
        asks.emplace_back(i, reads_.send(callActionName(n.addr, static_cast<int32_t>(i))));
      }
    }
    for (auto& [i, pending] : asks) {
      Result<dbus::Body> r = await(pending);
      if (!r) continue;
      if (auto v = r->single("s"); v && !unusableActionName(*v->asString())) {
        list[i] = *v->asString();
      }
    }
    return offeredActions(std::move(list));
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
  Reads& reads_;
  int64_t limit_, depthLimit_;
  std::chrono::milliseconds answerLimit_;
  WalkOptions options_;
  bool silent_ = false;
  std::vector<contract::Element>& out_;
  int64_t ahead_ = 0;
  std::list<Node*> frontier_;
};

}  // namespace qel::atspi
