// The CLIPBOARD selection on a private X11 connection: reading other applications' text, and
// owning the selection and serving it after a write, whatever the shared connection is doing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/context.h"
#include "foundation/error.h"
#include "x11/conn.h"
#include "x11/protocol.h"

namespace qel::x11::provider {

// "the X11 clipboard connection is closed": the service has stopped and must be replaced.
const Error& errClipboardClosed();

inline constexpr size_t kMaxClipboardRead = 8388608;

class Clipboard {
 public:
  // Takes the connection (from dialX11) and starts the reader and loop threads.
  static Result<std::unique_ptr<Clipboard>> New(
      std::unique_ptr<Conn> conn, std::chrono::milliseconds getTimeout = std::chrono::seconds(3));
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  Error Set(const Context& ctx, const std::string& text);
  Result<std::string> Get(const Context& ctx);
  // Stops both threads, fails waiting callers and closes the connection; idempotent.
  void Close();

  size_t maxPropertyBytes() const { return maxPropertyBytes_; }
  uint32_t window() const { return win_; }

 private:
  struct Atoms {
    uint32_t clipboard = 0, utf8 = 0, str = 0, text = 0, targets = 0, atom = 0, incr = 0;
    // The property whose zero-length append tells the server time of a read's conversion.
    uint32_t stamp = 0;
    // The properties a conversion may name: QEL_CLIPBOARD first, the others while an abandoned
    // conversion's owner may still write into it.
    uint32_t properties[4] = {};
  };
  // One ConvertSelection: the answer to it names the same time, target and property.
  struct Conversion {
    uint32_t time = 0, target = 0, property = 0;
    bool answeredBy(const proto::SelectionNotifyEvent& ev) const;
  };
  struct Response {
    Signal ready;
    std::string text;
    Error err;
  };
  struct Command {
    bool write = false;
    std::string text;
    std::shared_ptr<Response> resp;
  };
  struct Pending {
    // Waiting for the server time, for the owner's SelectionNotify, or reading the property;
    // kRefused once the conversion is answered with no property, or refused by the server.
    enum class Stage { kStamping, kConverting, kReading, kRefused };
    std::shared_ptr<Response> resp;
    Stage stage = Stage::kStamping;
    uint32_t time = 0;  // of its conversions, a server time of its own
    uint32_t target = 0;
    uint32_t property = 0;
    uint64_t seq = 0;     // widened: the request whose answer is awaited
    uint32_t offset = 0;  // of the next chunk to ask for
    std::string buf;
    std::deque<uint64_t> ahead;  // chunks asked for beyond the awaited one, in order
    bool incr = false;           // the owner began an incremental transfer
  };

  explicit Clipboard(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<std::string> roundTrip(const Context& ctx, Command cmd);
  void readLoop();
  void run();
  void handlePacket(std::string p);
  void setText(Command& cmd);
  void beginGet(Command& cmd);
  uint32_t freeProperty();
  void handlePropertyNotify(uint16_t seq, const proto::PropertyNotifyEvent& ev);
  Error convertSelection();
  void readPropertyChunk();
  // Asks for the chunk at `offset` and moves `offset` past it.
  Error requestChunk();
  static Error tooLong();
  void handleSelectionNotify(const proto::SelectionNotifyEvent& ev);
  void handlePropertyReply(const Reply& r);
  void handleSelectionRequest(const proto::SelectionRequestEvent& req);
  void finishGet(uint32_t type);
  void failPending(const Error& err);
  void armTimeout();
  // Writes one request from the loop; sent_ then holds its full sequence number.
  Result<uint16_t> send(const Encoded& req);
  uint64_t widen(uint16_t wire);
  static void answer(const std::shared_ptr<Response>& r, std::string text, Error err);

  std::unique_ptr<Conn> conn_;
  uint32_t win_ = 0;
  Atoms atoms_;
  size_t maxPropertyBytes_ = 0;
  std::chrono::milliseconds getTimeout_{3000};

  // The loop's inbox: commands from callers, packets from the reader.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> cmds_;
  std::deque<std::string> packets_;
  bool readerStopped_ = false;
  bool stopped_ = false;  // the loop has ended: calls fail at once

  Signal done_;
  Context doneCtx_ = Context::background();
  CancelFn cancelDone_;
  std::once_flag closeOnce_;

  // Owned by the loop thread alone.
  uint64_t sent_ = 0;  // the last request the loop wrote
  bool owner_ = false;
  std::string text_;
  std::optional<Pending> pending_;
  // Conversions of reads given up on whose owners may still answer, oldest first; their
  // properties are not named again until the answer comes.
  std::deque<Conversion> abandoned_;
  std::optional<uint32_t> lastTime_;  // of the last conversion
  std::optional<std::chrono::steady_clock::time_point> deadline_;

  std::thread reader_, loop_;
};

// On the shared connection, with its lock held: can the clipboard be used at all? The probe
// in two halves, so that its request can share a round trip with others: the request (or why
// it could not be made), then its answer.
Result<uint16_t> sendClipboardProbeLocked(Conn& c) QEL_REQUIRES(c.mutex());
Error clipboardProbeAnswerLocked(Conn& c, const Result<uint16_t>& sent) QEL_REQUIRES(c.mutex());

std::string utf8ToLatin1(std::string_view s);
std::string latin1ToUTF8(std::string_view s);

}  // namespace qel::x11::provider
