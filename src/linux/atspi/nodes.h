// Elementary reads of one accessibility node over AT-SPI, and the mapping of a node's raw data
// to the contract's Element. Every read is one or two D-Bus calls bound to the request context;
// optional reads degrade to empty values, so applications that implement only part of AT-SPI
// still yield elements.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contract/records.h"
#include "dbus/connection.h"
#include "foundation/context.h"
#include "foundation/error.h"

namespace qel::atspi {

// Bus name and object path of one node.
struct atspiAddress {
  std::string bus;
  std::string path;
  bool valid() const { return !bus.empty() && !path.empty(); }
  friend bool operator==(const atspiAddress&, const atspiAddress&) = default;
};

struct atspiNodeProps {
  std::string Name;
  std::string Description;
  int32_t ChildCount = 0;
  std::string Role;              // raw role name, as the application reports it
  std::vector<uint32_t> States;  // state words
};

// AT-SPI state numbers the helper reads.
namespace state {
inline constexpr int kActive = 1;
inline constexpr int kChecked = 4;
inline constexpr int kEditable = 7;
inline constexpr int kEnabled = 8;
inline constexpr int kFocused = 12;
inline constexpr int kMultiLine = 17;
inline constexpr int kSelected = 23;
inline constexpr int kSensitive = 24;
inline constexpr int kShowing = 25;
inline constexpr int kVisible = 30;
inline constexpr int kIndeterminate = 32;
}  // namespace state

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr size_t kMaxText = 4096;

using Conn = dbus::Connection;

// How long one application may keep one step of a request waiting. An application that runs
// out of it is given up on for the rest of the request, so a frozen one costs a request this
// long once; the request then leaves it out of its listings and searches, or names it in its
// error when the request is about that application.
inline constexpr std::chrono::seconds kAppAnswerLimit{3};

// The contexts one request reads applications under, one per application (by bus name) and
// step: each ends kAppAnswerLimit after the step first asks that application, or with the
// request. A step is one pass over the applications (the focused frame, the target's frame,
// the walk, one element's detail); the limit starts afresh with each, so that an application
// that answers is never cut short for having been asked before.
//
// An application is given up on when its limit ended while it had not even answered a ping
// sent as it was first asked in the step: a deadline that merely passed while the request was
// waiting for another application says nothing about this one.
class AppContexts {
 public:
  AppContexts(const Context& request, Conn& c) : request_(request), c_(c) {}
  AppContexts(const AppContexts&) = delete;
  AppContexts& operator=(const AppContexts&) = delete;

  const Context& request() const { return request_; }
  // The context for reads of the application that owns `bus`; valid as long as this.
  const Context& of(const std::string& bus);
  // Begins the next step: applications given up on stay so (their context has ended), every
  // other one gets its limit afresh.
  void nextStep();
  // Whether the application's own limit, rather than the request, has ended its reads.
  bool gaveUp(const std::string& bus) const;
  // Gives the application up for the rest of the request: a read of it found it silent.
  void giveUp(const std::string& bus);
  // The process that owns `bus`, as the bus daemon knows it.
  std::optional<uint32_t> processOf(const std::string& bus) const;
  // The first application, in the order they were asked, that was given up on.
  std::optional<std::string> firstGivenUp() const;
  // "accessibility application :1.7 (pid 42) did not answer within 3s"
  Error silence(const std::string& bus) const;
  // `err`, or the application's silence when its limit is what ended the read.
  Error explain(const std::string& bus, const Error& err) const;

 private:
  struct Asked {
    const Context* ctx;
    dbus::Pending ping;
  };
  bool silent(const Asked& a) const;

  Context request_;
  Conn& c_;
  std::deque<Context> held_;  // every context handed out, so that references stay valid
  std::map<std::string, Asked> step_;
  std::map<std::string, const Context*> givenUp_;
  std::vector<std::string> order_;
};

bool atspiHasState(const std::vector<uint32_t>& words, int n);
std::string normalizeAtspiRole(const std::string& role, bool multiLine);
bool atspiIsProtected(const std::string& role, const std::string& name);
contract::Element atspiElementFromProps(const atspiNodeProps& p, std::vector<std::string> actions);
// Frames are recognised by their raw role, byte for byte.
bool isFrameRole(const std::string& role);

// The calls of the reads below, as they go on the wire; the walk issues them itself so that
// many are in flight at once, and decodes the replies with the decode functions.
dbus::Call callGetAll(const atspiAddress& n);
dbus::Call callRoleName(const atspiAddress& n);
dbus::Call callState(const atspiAddress& n);
dbus::Call callChildren(const atspiAddress& n);
dbus::Call callActions(const atspiAddress& n);
dbus::Call callCharacterCount(const atspiAddress& n);
dbus::Call callText(const atspiAddress& n, int32_t end);
dbus::Call callExtents(const atspiAddress& n);
dbus::Call callActionName(const atspiAddress& n, int32_t index);

// Decoders of those replies; each follows the read's failure rule.
Result<atspiNodeProps> decodeGetAll(const Result<dbus::Body>& getall);
std::string decodeRoleName(const Result<dbus::Body>& r);
std::vector<uint32_t> decodeStates(const Result<dbus::Body>& r);
Result<std::vector<atspiAddress>> decodeChildren(const Result<dbus::Body>& r,
                                                 const atspiAddress& parent);
std::vector<std::string> decodeActions(const Result<dbus::Body>& r);
// Every name GetActions answered, by index, empty ones included.
std::vector<std::string> decodeActionList(const Result<dbus::Body>& r);
// A name that says nothing: empty, or only white space and separators (some toolkits answer
// ";;" in every name of the list). Such a name is asked for again with GetName.
bool unusableActionName(const std::string& name);
// The names offered for a list after the fallback: the non-empty ones.
std::vector<std::string> offeredActions(std::vector<std::string> list);
std::optional<contract::Bounds> decodeExtents(const Result<dbus::Body>& r);
// The end offset for GetText: 0 when there is no text to read.
int32_t decodeCharacterCount(const Result<dbus::Body>& r);
std::string decodeText(const Result<dbus::Body>& r);

// The reads.
Result<atspiNodeProps> atspiProps(const Context& ctx, Conn& c, const atspiAddress& n);
std::vector<uint32_t> atspiStates(const Context& ctx, Conn& c, const atspiAddress& n);
Result<std::vector<atspiAddress>> atspiChildren(const Context& ctx, Conn& c, const atspiAddress& n);
Result<atspiAddress> atspiParent(const Context& ctx, Conn& c, const atspiAddress& n);
std::optional<contract::Bounds> atspiBounds(const Context& ctx, Conn& c, const atspiAddress& n);
std::vector<std::string> atspiActionNames(const Context& ctx, Conn& c, const atspiAddress& n);
// The action list by index, each unusable name replaced by what GetName answers for its index;
// an error when GetActions fails.
Result<std::vector<std::string>> atspiActionList(const Context& ctx, Conn& c,
                                                 const atspiAddress& n);
std::vector<std::pair<std::string, std::string>> atspiAttributes(const Context& ctx, Conn& c,
                                                                 const atspiAddress& n);
std::string atspiText(const Context& ctx, Conn& c, const atspiAddress& n);
// The process that owns `bus`, as the bus daemon knows it.
std::optional<uint32_t> busProcess(const Context& ctx, Conn& c, const std::string& bus);
// The registry and each probed application are read under their contexts in `apps` (a set of
// the call's own when none is given), so one that does not answer is left out.
Result<std::vector<atspiAddress>> atspiApps(const Context& ctx, Conn& c,
                                            AppContexts* apps = nullptr);
std::vector<atspiAddress> atspiFrames(const Context& ctx, Conn& c, const atspiAddress& app);
// Whether the application owning `bus` marks the widgets on screen as showing. GTK 4 marks
// only its windows; its widgets on screen are only visible.
bool atspiReportsShowing(const Context& ctx, Conn& c, const std::string& bus);

// A new connection to the accessibility bus: AT_SPI_BUS_ADDRESS, else the address the
// session bus's org.a11y.Bus reports.
Result<std::shared_ptr<Conn>> dialA11yBus(const Context& ctx);

}  // namespace qel::atspi
