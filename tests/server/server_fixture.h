// An in-process server on a real socket in a private directory, with a fake backend and a
// log that the test can read.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "fake_backend.h"
#include "foundation/json.h"
#include "foundation/net.h"
#include "server/server.h"

namespace qel::server::testing {

// A connection that speaks the protocol by hand, so tests can send what a parent should not.
class RawConn {
 public:
  explicit RawConn(const std::string& endpoint)
      : fd_(dialUnix(endpoint).value()), decoder_([this](char* buf, size_t cap) {
          auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
          return readSome(ctx, fd_.get(), buf, cap);
        }) {}

  void send(std::string_view bytes) {
    ASSERT_FALSE(writeAll(Context::background(), fd_.get(), bytes));
  }
  // The next reply, as compact JSON text; the read error's text when there is none.
  std::string recv() {
    Result<json::Value> v = decoder_.next();
    return v.ok() ? json::toString(*v) : "<" + v.error().text() + ">";
  }
  bool closedByHelper() { return recv() == "<EOF>"; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  json::StreamDecoder decoder_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-server-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    server_ = std::make_unique<Server>(&backend_, &logger_);
    server_->SetLimits(limits());
    ASSERT_FALSE(server_->Listen());
    ::unsetenv("TMPDIR");
    id_ = client::Identity{Bytes(32, 0x5a), "sess", 7};
    ASSERT_FALSE(server_->ConfigureBootstrap(id_.secret, id_.sessionID, id_.generation));
    endpoint_ = server_->Endpoint();
    auto [ctx, cancel] = withCancel(Context::background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { serveResult_ = server_->Serve(ctx, done_); });
  }

  // The bounds the server runs with; tests of the bounds choose small ones.
  virtual Limits limits() const { return {}; }

  void TearDown() override {
    stop();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void stop() {
    cancel_();
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<client::Connection> connect() {
    auto c = client::Connection::Open(Context::background(), endpoint_, id_);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  FakeBackend backend_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  Logger logger_{[this](std::string_view line) {
    std::lock_guard lock(logMu_);
    log_.emplace_back(line);
  }};
  std::unique_ptr<Server> server_;
  client::Identity id_;
  std::string dir_, endpoint_;
  Signal done_;
  CancelFn cancel_;
  std::thread serving_;
  Error serveResult_ = Error::make("still serving");
};

}  // namespace qel::server::testing
