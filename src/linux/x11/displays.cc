#include "linux/x11/displays.h"

#include <algorithm>

#include "foundation/format.h"

namespace qel::x11 {

namespace {

contract::Display whole_screen(const Conn& c) {
  return contract::Display{
      "0", "Screen", contract::Bounds{0, 0, double(c.rootWidth), double(c.rootHeight)}, true, 1};
}

std::vector<uint32_t> ids_at(const Reply& r, size_t off, size_t count) {
  size_t have = r.size() > off ? (r.size() - off) / 4 : 0;
  std::vector<uint32_t> out(std::min(count, have));
  for (size_t i = 0; i < out.size(); ++i) out[i] = r.u32(off + 4 * i);
  return out;
}

}  // namespace

Result<CrtcInfo> crtcInfoLocked(Conn& c, uint32_t crtc) {
  Result<Reply> r = c.request(c.randrOpcode, 20, Writer().u32(crtc).u32(0).data());
  if (!r.ok()) return r.error();
  return CrtcInfo{r->i16(12), r->i16(14), r->u16(16),
                  r->u16(18), r->u32(20), ids_at(*r, 32, r->u16(28))};
}

std::string outputNameLocked(Conn& c, uint32_t output) {
  Result<Reply> r = c.request(c.randrOpcode, 9, Writer().u32(output).u32(0).data());
  if (!r.ok() || r->u8(24) != 0) return "";
  size_t lists = 4 * (size_t{r->u16(26)} + r->u16(28) + r->u16(32));
  size_t off = 36 + lists, len = r->u16(34);
  Reader whole = r->reader();
  if (!whole.has(off, len)) return "";
  return std::string(whole.bytes(off, len));
}

std::vector<contract::Display> displaysLocked(Conn& c) {
  if (c.randrOpcode == 0) return {whole_screen(c)};
  Result<Reply> res = c.request(c.randrOpcode, 8, Writer().u32(c.root).data());
  if (!res.ok()) return {whole_screen(c)};
  std::vector<uint32_t> crtcs = ids_at(*res, 32, res->u16(16));
  uint32_t primary = 0;
  if (Result<Reply> p = c.request(c.randrOpcode, 31, Writer().u32(c.root).data()); p.ok()) {
    primary = p->u32(8);
  }
  std::vector<contract::Display> out;
  bool any_primary = false;
  for (uint32_t crtc : crtcs) {
    Result<CrtcInfo> info = crtcInfoLocked(c, crtc);
    if (!info.ok() || info->width == 0 || info->height == 0) continue;
    std::string name = info->outputs.empty() ? "" : outputNameLocked(c, info->outputs[0]);
    if (name.empty()) name = fmt::sprintf("display-%d", {out.size()});
    bool is_primary = primary != 0 && std::find(info->outputs.begin(), info->outputs.end(),
                                                primary) != info->outputs.end();
    any_primary = any_primary || is_primary;
    out.push_back(contract::Display{name, name,
                                    contract::Bounds{double(info->x), double(info->y),
                                                     double(info->width), double(info->height)},
                                    is_primary, 1});
  }
  if (out.empty()) return {whole_screen(c)};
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
