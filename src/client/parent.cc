/*
 * Reads a helper's launch file and builds a Parent that either attaches to that helper or launches
 * its own. ReadLaunchFile refuses any file with group or other permission bits set. It then reads
 * the whole file and decodes the first JSON value into an identity, plus an optional endpoint,
 * keeper pid and keeper start time. Parent::Open takes the endpoint from the options or the file,
 * and Connect reuses the stored endpoint and identity for each new connection.
 */
#include "client/parent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "contract/codec.h"
#include "contract/records.h"
#include "foundation/json.h"
#include "foundation/net.h"

namespace qel::client {

Result<LaunchFile> ReadLaunchFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return sysError("stat " + path, errno);
  // The file holds the shared secret: one that others may read is refused, not used.
  if ((st.st_mode & 077) != 0) {
    std::ostringstream mode;
    // Printed in octal without the file-type bits, so a mode of 0100644 shows as "644".
    mode << std::oct << (st.st_mode & 0777);
    return Error::make(path + " may be read by others (mode " + mode.str() + "); chmod 600 it");
  }
  std::string text;
  char buf[4096];
  // Reads until readSome reports 0 bytes, which is end of file; a failed read is wrapped with the
  // path.
  for (;;) {
    Result<size_t> n = readSome(Context::background(), fd.get(), buf, sizeof buf);
    if (!n.ok()) return Error::wrap("read " + path, n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  Result<json::Value> v = json::parseFirst(text);
  if (!v.ok()) return Error::wrap(path, v.error());
  Result<contract::LaunchBootstrap> rec = contract::decode<contract::LaunchBootstrap>(*v);
  if (!rec.ok()) return Error::wrap(path, rec.error());
  LaunchFile f;
  f.id = Identity{rec->secret, rec->sessionID, rec->generation};
  // These three keys are read from the raw value, not the decoded record, so a bare launch record
  // leaves them empty or 0.
  if (const json::Value* e = v->find("endpoint"); e != nullptr) f.endpoint = e->text;
  if (const json::Value* p = v->find("keeper_pid"); p != nullptr) {
    // Parsed from the value's text whatever its kind; text without leading digits gives 0.
    f.keeperPid = static_cast<pid_t>(std::strtol(p->text.c_str(), nullptr, 10));
  }
  if (const json::Value* s = v->find("keeper_start"); s != nullptr) {
    f.keeperStart = std::strtoull(s->text.c_str(), nullptr, 10);
  }
  return f;
}

std::string SiblingBinary(const std::string& name) {
  char self[PATH_MAX];
  // readlink does not terminate its output, so one byte is kept for the terminator; on failure the
  // bare name is returned.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = '\0';
  // For example, an executable at /opt/q/bin/tool with name "helper" gives /opt/q/bin/helper.
  return (std::filesystem::path(self).parent_path() / name).string();
}

Result<std::unique_ptr<Parent>> Parent::Open(const ParentOptions& options) {
  std::unique_ptr<Parent> p(new Parent());
  if (!options.identityFile.empty()) {
    Result<LaunchFile> file = ReadLaunchFile(options.identityFile);
    if (!file.ok()) return file.error();
    p->id_ = file->id;
    // An endpoint given in the options overrides the one in the file.
    p->endpoint_ = options.endpoint.empty() ? file->endpoint : options.endpoint;
    if (p->endpoint_.empty()) {
      return Error::make(options.identityFile + " names no endpoint: give --endpoint");
    }
    return p;
  }
  Result<std::unique_ptr<Helper>> h = Helper::Launch(options.launch);
  if (!h.ok()) return h.error();
  p->launched_ = std::move(*h);
  p->id_ = p->launched_->identity();
  p->endpoint_ = p->launched_->endpoint();
  return p;
}

Result<std::unique_ptr<Connection>> Parent::Connect(const Context& ctx) const {
  // Each call opens a new connection with the same endpoint and identity.
  return Connection::Open(ctx, endpoint_, id_);
}

}  // namespace qel::client
