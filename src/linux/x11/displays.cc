/*
 * Lists the X screen's monitors from RANDR, falling back to one display covering the whole root
 * window when the extension is absent, the server refuses the screen resources, or no CRTC is lit.
 * Each step sends all its requests before reading any answer, so the work takes three round trips:
 * screen resources with the primary output, then every CRTC's info, then the first output of each
 * lit CRTC for its name. A refusal only narrows the result; a transport failure is returned as the
 * error.
 */
#include "linux/x11/displays.h"

#include <algorithm>
#include <optional>

#include "foundation/format.h"

namespace qel::x11::provider {

namespace {

// Origin 0,0 at the root window's size, and marked primary.
contract::Display wholeScreen(const Conn& c) {
  return contract::Display{
      "0", "Screen",
      contract::Bounds{0, 0, double(c.setup().rootWidth), double(c.setup().rootHeight)}, true, 1};
}

// A RANDR request the server refused leaves the screen as one display; a failed transport is
// the caller's to see.
template <class T>
bool refused(const Result<T>& r) {
  // Only errors carrying a server error packet count; a broken socket has no X11Error payload and
  // stays a failure.
  return !r.ok() && asX11Error(r.error()) != nullptr;
}

// A monitor's name from its output's answer: none when the output is disconnected or gone.
Result<std::string> outputName(Result<proto::RRGetOutputInfoReply> r) {
  if (refused(r)) return std::string();
  if (!r.ok()) return r.error();
  // Any nonzero connection state (not connected, unknown) yields no name, like a refusal.
  if (r->connection != 0) return std::string();
  return std::move(r->name);
}

}  // namespace

Result<CrtcInfo> crtcInfoLocked(Conn& c, uint32_t crtc) {
  return c.call(proto::RRGetCrtcInfo{c.extensionsLocked().randrOpcode, crtc});
}

Result<std::string> outputNameLocked(Conn& c, uint32_t output) {
  return outputName(c.call(proto::RRGetOutputInfo{c.extensionsLocked().randrOpcode, output}));
}

Result<std::vector<contract::Display>> displaysLocked(Conn& c) {
  using List = std::vector<contract::Display>;
  uint8_t randr = c.extensionsLocked().randrOpcode;
  // An opcode of 0 means RANDR was never found on this server.
  if (randr == 0) return List{wholeScreen(c)};
  // Three round trips however many monitors there are: the requests of each step go out
  // together (this runs before every gated request).
  Result<uint16_t> resSeq = c.send(proto::RRGetScreenResources{randr, c.setup().root}.encode());
  if (!resSeq.ok()) return resSeq.error();
  Result<uint16_t> primarySeq = c.send(proto::RRGetOutputPrimary{randr, c.setup().root}.encode());
  if (!primarySeq.ok()) return primarySeq.error();
  // Answers are read in the order their requests went out.
  Result<proto::RRGetScreenResourcesReply> res = c.answerTo<proto::RRGetScreenResources>(*resSeq);
  Result<proto::RRGetOutputPrimaryReply> p = c.answerTo<proto::RRGetOutputPrimary>(*primarySeq);
  if (refused(res)) return List{wholeScreen(c)};
  if (!res.ok()) return res.error();
  uint32_t primary = 0;
  // A refused primary query leaves primary at 0, so no CRTC matches it below.
  if (p.ok()) {
    primary = p->output;
  } else if (!refused(p)) {
    return p.error();
  }
  std::vector<uint16_t> crtcSeqs;
  for (uint32_t crtc : res->crtcs) {
    Result<uint16_t> seq = c.send(proto::RRGetCrtcInfo{randr, crtc}.encode());
    if (!seq.ok()) return seq.error();
    crtcSeqs.push_back(*seq);
  }
  std::vector<Result<CrtcInfo>> infos;
  for (uint16_t seq : crtcSeqs) infos.push_back(c.answerTo<proto::RRGetCrtcInfo>(seq));
  // The name of each active monitor is its first output's.
  std::vector<std::optional<uint16_t>> nameSeqs(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    const Result<CrtcInfo>& info = infos[i];
    if (refused(info)) continue;
    if (!info.ok()) return info.error();
    // Off CRTCs (zero size) and CRTCs driving no output get no name request; a lit CRTC with no
    // output still becomes a display below.
    if (info->width == 0 || info->height == 0 || info->outputs.empty()) continue;
    Result<uint16_t> seq = c.send(proto::RRGetOutputInfo{randr, info->outputs[0]}.encode());
    if (!seq.ok()) return seq.error();
    nameSeqs[i] = *seq;
  }
  std::vector<std::string> names(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    if (!nameSeqs[i]) continue;
    Result<std::string> n = outputName(c.answerTo<proto::RRGetOutputInfo>(*nameSeqs[i]));
    if (!n.ok()) return n.error();
    names[i] = std::move(*n);
  }
  List out;
  bool anyPrimary = false;
  for (size_t i = 0; i < infos.size(); ++i) {
    const Result<CrtcInfo>& info = infos[i];
    // Errors that are not refusals already returned above, so a failed info here is a refused one
    // and is skipped.
    if (!info.ok() || info->width == 0 || info->height == 0) continue;
    std::string name = std::move(names[i]);
    // Numbered by position in the list, not by CRTC: a nameless display added third becomes
    // "display-2".
    if (name.empty()) name = fmt::sprintf("display-%d", {out.size()});
    bool isPrimary = primary != 0 && std::find(info->outputs.begin(), info->outputs.end(),
                                               primary) != info->outputs.end();
    anyPrimary = anyPrimary || isPrimary;
    out.push_back(contract::Display{name, name,
                                    contract::Bounds{double(info->x), double(info->y),
                                                     double(info->width), double(info->height)},
                                    isPrimary, 1});
  }
  if (out.empty()) return List{wholeScreen(c)};
  // With no primary output known, the first display at the origin is chosen; if none sits at 0,0,
  // none is primary.
  if (!anyPrimary) {
    for (contract::Display& d : out) {
      if (d.bounds.x == 0 && d.bounds.y == 0) {
        d.primary = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace qel::x11::provider
