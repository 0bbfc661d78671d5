#include "linux/x11/displays.h"

#include <algorithm>

#include "foundation/format.h"

namespace qel::x11 {

namespace {

contract::Display wholeScreen(const Conn& c) {
  return contract::Display{
      "0", "Screen",
      contract::Bounds{0, 0, double(c.setup().rootWidth), double(c.setup().rootHeight)}, true, 1};
}

// A RANDR request the server refused leaves the screen as one display; a failed transport is
// the caller's to see.
template <class T>
bool refused(const Result<T>& r) {
  return !r.ok() && asX11Error(r.error()) != nullptr;
}

}  // namespace

Result<CrtcInfo> crtcInfoLocked(Conn& c, uint32_t crtc) {
  return c.call(proto::RRGetCrtcInfo{c.extensionsLocked().randrOpcode, crtc});
}

Result<std::string> outputNameLocked(Conn& c, uint32_t output) {
  Result<proto::RRGetOutputInfoReply> r =
      c.call(proto::RRGetOutputInfo{c.extensionsLocked().randrOpcode, output});
  if (refused(r)) return std::string();
  if (!r.ok()) return r.error();
  if (r->connection != 0) return std::string();
  return std::move(r->name);
}

Result<std::vector<contract::Display>> displaysLocked(Conn& c) {
  using List = std::vector<contract::Display>;
  uint8_t randr = c.extensionsLocked().randrOpcode;
  if (randr == 0) return List{wholeScreen(c)};
  Result<proto::RRGetScreenResourcesReply> res =
      c.call(proto::RRGetScreenResources{randr, c.setup().root});
  if (refused(res)) return List{wholeScreen(c)};
  if (!res.ok()) return res.error();
  uint32_t primary = 0;
  Result<proto::RRGetOutputPrimaryReply> p =
      c.call(proto::RRGetOutputPrimary{randr, c.setup().root});
  if (p.ok()) {
    primary = p->output;
  } else if (!refused(p)) {
    return p.error();
  }
  List out;
  bool any_primary = false;
  for (uint32_t crtc : res->crtcs) {
    Result<CrtcInfo> info = crtcInfoLocked(c, crtc);
    if (refused(info)) continue;
    if (!info.ok()) return info.error();
    if (info->width == 0 || info->height == 0) continue;
    std::string name;
    if (!info->outputs.empty()) {
      Result<std::string> n = outputNameLocked(c, info->outputs[0]);
      if (!n.ok()) return n.error();
      name = std::move(*n);
    }
    if (name.empty()) name = fmt::sprintf("display-%d", {out.size()});
    bool is_primary = primary != 0 && std::find(info->outputs.begin(), info->outputs.end(),
                                                primary) != info->outputs.end();
    any_primary = any_primary || is_primary;
    out.push_back(contract::Display{name, name,
                                    contract::Bounds{double(info->x), double(info->y),
                                                     double(info->width), double(info->height)},
                                    is_primary, 1});
  }
  if (out.empty()) return List{wholeScreen(c)};
  if (!any_primary) {
    for (contract::Display& d : out) {
      if (d.bounds.x == 0 && d.bounds.y == 0) {
        d.primary = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace qel::x11
