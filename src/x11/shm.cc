// Resource ids and the MIT-SHM segment that images are written into.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/format.h"
#include "x11/conn.h"

namespace qel::x11 {

namespace {

// Segments grow in whole steps, so that captures of slightly different sizes share one.
constexpr size_t kSegmentStep = size_t{1} << 20;

}  // namespace

SharedSegment::~SharedSegment() {
  if (data != nullptr) ::munmap(data, size);
}

Result<uint32_t> Conn::newIdLocked() {
  uint32_t mask = setup_.resourceMask;
  uint32_t step = mask & (~mask + 1);
  if (step == 0 || uint64_t{nextId_} * step > mask) {
    return Error::make("x11: the server's resource ids are used up");
  }
  return setup_.resourceBase | (nextId_++ * step);
}

Result<bool> Conn::shmUsableLocked() {
  if (shmOpcode_) return *shmOpcode_ != 0;
  // Only a local socket can carry the descriptor; a server over TCP never sees our memory.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.ss_family != AF_UNIX) {
    shmOpcode_ = 0;
    return false;
  }
  Result<uint8_t> op = queryExtensionLocked("MIT-SHM");
  if (!op.ok()) return op.error();
  if (*op == 0) {
    shmOpcode_ = 0;
    return false;
  }
  Result<proto::ShmQueryVersionReply> v = call(proto::ShmQueryVersion{*op});
  if (!v.ok() && !serverRefused(v.error())) return v.error();
  bool fds = v.ok() && (v->majorVersion > 1 || (v->majorVersion == 1 && v->minorVersion >= 2));
  shmOpcode_ = fds ? *op : 0;
  return fds;
}

Result<const SharedSegment*> Conn::sharedSegmentLocked(size_t bytes) {
  Result<bool> usable = shmUsableLocked();
  if (!usable.ok()) return usable.error();
  if (!*usable) return nullptr;
  if (segment_ && segment_->size >= bytes) return segment_.get();
  if (segment_) {
    Result<uint16_t> detached = send(proto::ShmDetach{*shmOpcode_, segment_->id}.encode());
    if (!detached.ok()) return detached.error();
    segment_.reset();
  }
  size_t size = (std::max<size_t>(bytes, 1) + kSegmentStep - 1) / kSegmentStep * kSegmentStep;
  Fd mem(::memfd_create("qel-x11-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem.valid() || ::ftruncate(mem.get(), static_cast<off_t>(size)) != 0) return nullptr;
  // Sealed at its size: a server that truncated the file would turn our next read of the
  // mapping into SIGBUS.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return nullptr;
  }
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mem.get(), 0);
  if (at == MAP_FAILED) return nullptr;
  auto seg = std::make_unique<SharedSegment>();
  seg->data = static_cast<uint8_t*>(at);
  seg->size = size;
  Result<uint32_t> id = newIdLocked();
  if (!id.ok()) {
    shmOpcode_ = 0;
    return nullptr;
  }
  seg->id = *id;
  Result<uint16_t> sent = send(proto::ShmAttachFd{*shmOpcode_, seg->id, false, mem.get()}.encode());
  if (!sent.ok()) return sent.error();
  if (Error e = syncSince(*sent)) {
    if (!serverRefused(e)) return e;
    // A server that cannot map our memory (in another machine's namespace, say) never will.
    shmOpcode_ = 0;
    return nullptr;
  }
  segment_ = std::move(seg);
  return segment_.get();
}

}  // namespace qel::x11
