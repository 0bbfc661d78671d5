/*
 * Creates the helper's listening unix socket at a randomly named path under TMPDIR, or /tmp when
 * that is unset or empty, limits it to its owner, and stores the secret, descriptor and path
 * together under mu_. Endpoint gives the path only while the listener is valid. closeListener
 * removes the path and shuts the socket down, which wakes the accept loop's wait.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/format.h"
#include "server/server.h"

namespace qel::server {

namespace {

// Lexical clean-up of a path, as a shell user would expect: doubled separators, "." and
// resolvable ".." elements removed; a relative path stays relative.
std::string cleanPath(const std::string& p) {
  // rooted decides what a leading '..' does: it is dropped after '/', since it cannot climb above
  // the root, and kept in a relative path.
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs up to i == size so that the element after the last slash is handled too; for
  // example "a//b/./../c" gives the parts a and c and returns "a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A '..' cancels the element before it unless that is itself an unresolved '..'; so
      // "../../x" stays as it is, while "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  // A relative input that cleans away entirely, such as "" or "a/..", becomes "."; a rooted one
  // keeps "/".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string socketPath(const std::string& tmpdir, const Bytes& random8) {
  std::string dir = tmpdir.empty() ? "/tmp" : tmpdir;
  // Eight random bytes give sixteen hex characters in the name; cleaning removes the doubled slash
  // that a TMPDIR ending in '/' would leave.
  return cleanPath(dir + "/qel-computer-" + hexEncode(random8) + ".sock");
}

Error Server::Listen() {
  Result<Bytes> secret = randomBytes(32);
  if (!secret.ok()) return secret.error();
  Result<Bytes> name = randomBytes(8);
  if (!name.ok()) return name.error();
  const char* tmp = std::getenv("TMPDIR");
  std::string path = socketPath(tmp != nullptr ? tmp : "", *name);
  ::unlink(path.c_str());
  Result<Fd> fd = listenUnix(path);
  if (!fd.ok()) return fmt::errorf("computer helper: listen unix: %w", {fd.error()});
  // Owner read and write only. If that cannot be set, the socket file is removed and the error is
  // returned before anything is stored in the server.
  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) < 0) {
    Error err = sysError("chmod " + path, errno);
    ::unlink(path.c_str());
    return err;
  }
  {
    // Secret, listener and path are replaced together under mu_, so Endpoint and closeListener
    // never see one without the others.
    std::lock_guard lock(mu_);
    secret_ = std::move(*secret);
    listener_ = std::move(*fd);
    path_ = path;
  }
  logger_->info("computer_helper_listening", {{"network", "unix"}});
  return Error();
}

std::string Server::Endpoint() {
  std::lock_guard lock(mu_);
  return listener_.valid() ? path_ : std::string();
}

void Server::closeListener() {
  std::lock_guard lock(mu_);
  // Unlinking first stops new clients from finding the socket, and shutdown wakes any wait on the
  // listener.
  if (!path_.empty()) ::unlink(path_.c_str());
  // The descriptor itself is closed once the accept loop has let go of it.
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
}

}  // namespace qel::server
