// Elementary reads of one accessibility node over AT-SPI, and the mapping of a node's raw data
// to the contract's Element. Every read is one or two D-Bus calls bound to the request context;
// optional reads degrade to empty values, so applications that implement only part of AT-SPI
// still yield elements.
#pragma once

#include <cstdint>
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
inline constexpr int kIndeterminate = 32;
}  // namespace state

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr size_t kMaxText = 4096;

using Conn = dbus::Connection;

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

// Decoders of those replies; each follows the read's failure rule.
Result<atspiNodeProps> decodeGetAll(const Result<dbus::Body>& getall);
std::string decodeRoleName(const Result<dbus::Body>& r);
std::vector<uint32_t> decodeStates(const Result<dbus::Body>& r);
Result<std::vector<atspiAddress>> decodeChildren(const Result<dbus::Body>& r,
                                                 const atspiAddress& parent);
std::vector<std::string> decodeActions(const Result<dbus::Body>& r);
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
std::vector<std::pair<std::string, std::string>> atspiAttributes(const Context& ctx, Conn& c,
                                                                 const atspiAddress& n);
std::string atspiText(const Context& ctx, Conn& c, const atspiAddress& n);
Result<std::vector<atspiAddress>> atspiApps(const Context& ctx, Conn& c);
std::vector<atspiAddress> atspiFrames(const Context& ctx, Conn& c, const atspiAddress& app);

// A new connection to the accessibility bus: AT_SPI_BUS_ADDRESS, else the address the
// session bus's org.a11y.Bus reports.
Result<std::shared_ptr<Conn>> dialA11yBus(const Context& ctx);

}  // namespace qel::atspi
