// The server over real sockets: keep-alive, parser limits, malformed input, waiting handlers
// that leave their I/O thread to others, deadlines, shutdown and bind errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <filesystem>
#include <optional>
#include <vector>

#include "RawClient.hpp"
#include "async/Async.hpp"
#include "http/Server.hpp"

namespace {

using namespace std::chrono_literals;
using http::Ctx;
using http::Error;
using testhttp::RawClient;
using testhttp::RequestText;

// Lets a test hold handlers inside the server and see when they got there. Handlers wait on an
// event, which parks their coroutine, so a held handler keeps no I/O thread from other requests.
class Gate {
 public:
  // Called by a handler: counts its arrival and waits until the gate opens; false when the wait
  // was cancelled (shutdown past its deadline).
  bool Enter() {
    {
      // The lock covers only the counter and is released before the wait. Held while the coroutine
      // is parked, it would block the next handler that enters, and with a single I/O thread the
      // whole server.
      std::lock_guard lock(mu_);
      ++arrived_;
      cv_.notify_all();
    }
    // Wait returns an error when it is cancelled, so the negation gives true for an opened gate.
    return !open_.Wait();
  }
  // Waits until n handlers are inside.
  bool WaitArrived(int n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    // arrived_ only grows, so n counts all arrivals since the fixture was built, not the handlers
    // that are inside at the moment. False means the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  void Open() { open_.Set(); }

 private:
  // Guards arrived_, which handlers change on the I/O threads and the test reads on its own.
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  async::Event open_;
};

// Builds an application with a few standard routes, but starts no server until a test calls start,
// so a test can first add routes of its own. The server runs Serve on a separate thread while the
// test acts as its client. Each test gets a new fixture, so the counter and the gate begin fresh.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : app_([](Ctx& c, const Error& err) {
          // Shows that the server's own errors go through the application's handler.
          c.Set("X-Error-Handler", "yes");
          // The body and status stay those of the default handler; only the marker header is
          // added.
          http::App::DefaultErrorHandler(c, err);
        }) {
    app_.Get("/hello", [](Ctx& c) { return c.SendString("hello"); });
    app_.Get("/ip", [](Ctx& c) { return c.SendString(std::string(c.IP())); });
    app_.Post("/echo", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
    // Atomic because handlers may run on several I/O threads. The first request gets 1, so the
    // bodies show how many requests ran and in which order.
    app_.Get("/count", [this](Ctx& c) { return c.SendString(std::to_string(++count_)); });
    // A 504 from this route means that the wait was cancelled, not that the gate opened.
    app_.Get("/slow", [this](Ctx& c) { return gate_.Enter() ? c.SendString("slow done") : c.Status(504).SendString(""); });
    app_.Get("/throw", [](Ctx&) -> Error { throw std::runtime_error("handler crashed"); });
    app_.Get("/big", [](Ctx& c) { return c.SendString(std::string(3 * 1024 * 1024 + 7, 'b')); });
    app_.Get("/inject", [](Ctx& c) {
      // The line break inside the value would start a second header if it were written out
      // unchanged.
      c.Set("X-Value", "a\r\nX-Injected: 1");
      return c.SendString("ok");
    });
  }

  void start(http::ServerOptions opts = {}) {
    // Zero threads is replaced by two. Tests that must prove a thread is not held pass 1
    // explicitly.
    if (opts.ioThreads == 0) opts.ioThreads = 2;
    server_ = std::make_unique<http::Server>(app_, opts);
    // Port 0 lets the system choose a free port, so test runs do not collide. Bind runs before the
    // serving thread starts, which makes its error visible here and port_ known before the first
    // client connects.
    Error err = server_->Bind("127.0.0.1", 0);
    ASSERT_FALSE(err) << err.Message();
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
    // The serving thread writes serveErr_, so it may be read only after that thread was joined.
    serveThread_ = std::thread([this] { serveErr_ = server_->Serve(); });
  }

  Error shutdown(std::chrono::steady_clock::duration within) {
    // Recorded so that TearDown does not shut the server down a second time.
    shutDown_ = true;
    return server_->Shutdown(std::chrono::steady_clock::now() + within);
  }

  void TearDown() override {
    // The order matters: the gate opens first because a handler still parked would hold up the
    // shutdown, the shutdown makes Serve return so that the join can end, and only then is the
    // server destroyed.
    gate_.Open();
    // There is no server when the test never called start, as in the tests that build servers of
    // their own.
    if (server_ && !shutDown_) {
      EXPECT_FALSE(shutdown(10s));
    }
    // Tests that look at serveErr_ or wait for Serve have joined the thread already.
    if (serveThread_.joinable()) serveThread_.join();
    server_.reset();
  }

  http::App app_;
  Gate gate_;
  std::atomic<int> count_{0};
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread serveThread_;
  Error serveErr_;
  bool shutDown_ = false;
};

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Connected());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client.Send(RequestText("GET", "/count")));
    auto r = client.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(i));
    // HTTP/1.1 connections persist by default, so the answer needs no Connection header to say so.
    EXPECT_FALSE(r->HasHeader("Connection"));
    EXPECT_FALSE(r->Header("Date").empty());
  }
  ASSERT_TRUE(client.Send(RequestText("GET", "/ip")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1");
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  start();
  {
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    // HTTP/1.0 has the opposite default: without a request to keep the connection, it ends after
    // the answer.
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client.ReadsEof());
  }
  RawClient client(port_);
  // The second round is the proof, since it is sent over the same connection after the first
  // answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/hello", "Connection: close\r\n")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(client.ReadsEof());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  RawClient client(port_);
  // All three requests go out in one piece before any answer is read. The counter gives 1 and 2
  // around the body length 5, so answers in another order would show.
  ASSERT_TRUE(client.Send(RequestText("GET", "/count") + RequestText("POST", "/echo", "", "12345") +
                          RequestText("GET", "/count")));
  const char* expected[] = {"1", "5", "2"};
  for (const char* body : expected) {
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(ServerTest, HeadGetsLengthButNoBody) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("HEAD", "/hello")));
  // With headOnly the client does not wait for the five bytes that Content-Length names, as they
  // are not supposed to come.
  auto r = client.Read(/*headOnly=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "5");
  // Had body bytes been sent, this answer would not parse.
  ASSERT_TRUE(client.Send(RequestText("GET", "/count")));
  r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1");
}

TEST_F(ServerTest, LargeAnswerArrivesWhole) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/big")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  // The size is checked against 3145735 bytes, the length the handler of /big produces.
  EXPECT_EQ(r->body.size(), 3u * 1024 * 1024 + 7);
}

TEST_F(ServerTest, HeaderValuesCannotStartNewHeaders) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/inject")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->HasHeader("X-Injected"));
  // The carriage return and the line feed each become one blank, which explains the two blanks
  // after "a".
  EXPECT_EQ(r->Header("X-Value"), "a  X-Injected: 1");
}

// Request line plus headers of exactly `total` bytes.
std::string requestOfHeaderSize(size_t total) {
  std::string head = "GET /hello HTTP/1.1\r\nHost: test\r\nX-Fill: ";
  std::string tail = "\r\n\r\n";
  // The first part has 41 bytes and the end has 4, so a total of 5000 takes 4955 fill bytes. The
  // total must be at least 45, because the subtraction is unsigned.
  return head + std::string(total - head.size() - tail.size(), 'f') + tail;
}

TEST_F(ServerTest, HeaderBlockLimit) {
  start();
  {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(requestOfHeaderSize(http::ServerOptions::kHeaderLimit)));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "exactly at the limit is fine";
  }
  // One byte above the limit has to fail, and the larger sizes show that the answer stays the same
  // when the limit is passed by far.
  for (size_t size : {http::ServerOptions::kHeaderLimit + 1, size_t{5000}, size_t{20000}}) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send(requestOfHeaderSize(size)));
    auto r = client.Read();
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->status, 431) << size;
    EXPECT_EQ(r->body, R"({"error":"Request Header Fields Too Large"})");
    // The refusal happens before any route is chosen, yet it is written by the application's error
    // handler.
    EXPECT_EQ(r->Header("X-Error-Handler"), "yes");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client.ReadsEof());
  }
}

TEST_F(ServerTest, LongRequestLineCountsTowardsTheLimit) {
  start();
  RawClient client(port_);
  // The request line alone passes the limit here, while the header fields behind it are short.
  ASSERT_TRUE(client.Send("GET /" + std::string(4100, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(ServerTest, BodyUpToTheLimitIsAccepted) {
  start();
  RawClient client(port_);
  // A body of exactly the limit still has to pass; the handler answers with the number of bytes it
  // received.
  std::string body(http::ServerOptions::kBodyLimit, 'x');
  ASSERT_TRUE(client.Send(RequestText("POST", "/echo", "", body)));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(body.size()));
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIs413) {
  start();
  RawClient client(port_);
  std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(64 * 1024, 'z');
  // Chunk sizes are hexadecimal: 10000 stands for 65536, the 64 KiB of the chunk. No total is
  // announced, so the server can only notice the excess by counting as the chunks arrive.
  for (int i = 0; i < 80; ++i) req += "10000\r\n" + chunk + "\r\n";  // 5 MiB
  req += "0\r\n\r\n";
  // The server stops reading the body at the limit; send from a thread of its own.
  std::thread sender([&] { client.Send(req); });
  auto r = client.Read();
  // Joined before the first assertion, because ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"error":"Request Entity Too Large"})");
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST_F(ServerTest, AnnouncedLengthOverTheLimitIs413WithoutReadingIt) {
  start();
  RawClient client(port_);
  // Only the header is sent. A server that waited for the body before answering would leave the
  // client in its read timeout and fail the test.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("X-Error-Handler"), "yes");
}

TEST_F(ServerTest, MalformedRequestsAre400) {
  start();
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
  };
  for (const char* raw : cases) {
    // Each case needs a new connection, since the server closes the one that carried the malformed
    // request.
    RawClient client(port_);
    ASSERT_TRUE(client.Send(raw));
    auto r = client.Read();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"")) << r->body;
    // The empty form is 12 characters long, so a longer body must contain some text between the
    // quotes.
    EXPECT_GT(r->body.size(), std::string(R"({"error":""})").size()) << "the parser's text is given";
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(client.ReadsEof()) << raw;
  }
}

TEST_F(ServerTest, ThrowingHandlerIs500AndServerGoesOn) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/throw")));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"handler crashed"})");
  // Sent over the same connection: the request was read completely before its handler failed, so
  // the connection can go on.
  ASSERT_TRUE(client.Send(RequestText("GET", "/hello")));
  r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  start();
  RawClient client(port_);
  // The three body bytes are held back until the interim answer has arrived, as a client that
  // sends Expect does.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // Read takes no body for a 1xx status, so the final answer is left for the next call.
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("abc"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "3");
}

TEST_F(ServerTest, SlowHandlerDoesNotHoldOthers) {
  // With a single I/O thread, a held handler that blocked its thread would keep /hello from being
  // answered at all.
  start({.ioThreads = 1});
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send(RequestText("GET", "/slow")));
  // The second request may go out only once the first handler is inside the gate; otherwise it
  // could be served before there was anything to wait behind.
  ASSERT_TRUE(gate_.WaitArrived(1));
  RawClient fast(port_);
  ASSERT_TRUE(fast.Send(RequestText("GET", "/hello")));
  auto r = fast.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  gate_.Open();
  r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
}

// Threads of this process, from /proc.
size_t threadCount() {
  size_t n = 0;
  // Linux lists each thread of the process as one directory below this path.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST_F(ServerTest, ManyWaitingHandlersShareOneIoThread) {
  constexpr int kClients = 200;
  start({.ioThreads = 1});
  RawClient warm(port_);
  // One full request is served before counting, so that threads started on first use are already
  // part of the number.
  ASSERT_TRUE(warm.Send(RequestText("GET", "/hello")));
  ASSERT_TRUE(warm.Read());
  size_t before = threadCount();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(RequestText("GET", "/slow")));
  }
  // Every handler is inside at the same time, on one thread, and the thread still answers others.
  ASSERT_TRUE(gate_.WaitArrived(kClients));
  EXPECT_EQ(threadCount(), before) << "no thread per waiting request";
  // Nothing is registered for this path under any method, so the expected answer is 404 and not
  // 405.
  ASSERT_TRUE(warm.Send(RequestText("OPTIONS", "/anything")));
  auto other = warm.Read();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // A single call releases all 200 waiting handlers, whose answers are then read one connection at
  // a time.
  gate_.Open();
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "slow done");
  }
}

TEST_F(ServerTest, IdleConnectionTimesOut) {
  start({.idleTimeout = 1s});
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/hello")));
  ASSERT_TRUE(client.Read());
  // ReadsEof gives false when the client's own 20 second read timeout strikes, so true means that
  // the server closed the connection.
  EXPECT_TRUE(client.ReadsEof());
}

TEST_F(ServerTest, IncompleteRequestTimesOut) {
  start({.readTimeout = 1s});
  RawClient client(port_);
  // The blank line that ends the header is missing, so the request never becomes complete. The
  // server is expected to close without sending an answer, as ReadsEof accepts no further bytes.
  ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(client.ReadsEof());
}

// ---- streamed answers ----

TEST_F(ServerTest, AStreamedAnswerArrivesPieceByPieceAndEndsWithTheConnection) {
  // Added before start, so the route is in place when the server begins to serve.
  app_.Get("/stream", [this](Ctx& c) {
    c.Set("X-Kind", "events");
    return c.Status(201).SendStream("text/event-stream", [this](http::StreamWriter& out) -> Error {
      // A failed write ends the stream by returning its error.
      if (Error err = out.Write("first\n")) return err;
      if (!gate_.Enter()) return http::NewError(504, "gate");
      return out.Write("second\n");
    });
  });
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/stream")));
  // Without a Content-Length, Read takes only the head and leaves body bytes that came with it in
  // the buffer for ReadSome.
  auto head = client.Read();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 201);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("X-Kind"), "events");
  // The length of a stream is not known in advance, so the end of the connection marks the end of
  // the body. That rules out both a Content-Length and keeping the connection.
  EXPECT_EQ(head->Header("Connection"), "close");
  EXPECT_FALSE(head->HasHeader("Content-Length"));
  // The first piece is here while the handler still waits to write the second.
  ASSERT_TRUE(gate_.WaitArrived(1));
  // ReadSome hands out everything it has buffered, not just six bytes. The comparison is exact all
  // the same, since the second piece cannot be written before the gate opens.
  EXPECT_EQ(client.ReadSome(6), "first\n");
  gate_.Open();
  EXPECT_EQ(client.ReadToEnd(), "second\n");
  // The server goes on with other connections.
  RawClient next(port_);
  ASSERT_TRUE(next.Send(RequestText("GET", "/hello")));
  auto r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, AStreamEndsWhenItsClientIsGoneOrTheServerShutsDown) {
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<std::string> why;
  app_.Get("/forever", [&](Ctx& c) {
    return c.SendStream("text/plain", [&](http::StreamWriter& out) -> Error {
      Error err;
      // There are two ways out: a write fails because the client is gone, or a write or the sleep
      // is ended by the shutdown. The error is kept in either case.
      while (!(err = out.Write("tick\n"))) {
        if ((err = async::Sleep(20ms))) break;
      }
      // Two I/O threads may finish streams at the same time, so the list needs the lock.
      std::lock_guard lk(mu);
      why.push_back(err.Message());
      ++ended;
      return err;
    });
  });
  start();
  {
    RawClient gone(port_);
    ASSERT_TRUE(gone.Send(RequestText("GET", "/forever")));
    ASSERT_TRUE(gone.Read());
    // More than one tick may have arrived by now, so only the first five bytes are compared.
    EXPECT_EQ(gone.ReadSome(5).substr(0, 5), "tick\n");
    gone.Reset();
  }
  // The server notices the reset only at a later write, so the test polls for up to about five
  // seconds.
  for (int i = 0; i < 500 && ended < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended, 1);

  RawClient staying(port_);
  ASSERT_TRUE(staying.Send(RequestText("GET", "/forever")));
  ASSERT_TRUE(staying.Read());
  EXPECT_FALSE(staying.ReadSome(5).empty());
  // A stream does not hold a shutdown up to its deadline (which would end it with an error).
  EXPECT_FALSE(shutdown(30s));
  // Checked directly after Shutdown returned, so the stream must have ended before that and not
  // some time later.
  EXPECT_EQ(ended, 2);
  std::string rest = staying.ReadToEnd();
  // The stream has to stop between pieces: what is left is either nothing or ends with a whole
  // tick.
  EXPECT_TRUE(rest.empty() || rest.ends_with("tick\n")) << rest;
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndReturns) {
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.Send(RequestText("GET", "/hello")));
  ASSERT_TRUE(idle.Read());
  RawClient silent(port_);  // connected, never sent a byte
  ASSERT_TRUE(silent.Connected());
  EXPECT_FALSE(shutdown(10s));
  EXPECT_TRUE(idle.ReadsEof());
  EXPECT_TRUE(silent.ReadsEof());
  // Joined here instead of in TearDown so that serveErr_ can be read.
  serveThread_.join();
  EXPECT_FALSE(serveErr_) << serveErr_.Message();
  RawClient late(port_);
  // Either outcome is fine: the connection is refused, or it is established and closed without a
  // byte.
  EXPECT_TRUE(!late.Connected() || late.ReadsEof()) << "no new connections after shutdown";
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequest) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/slow")));
  ASSERT_TRUE(gate_.WaitArrived(1));
  RawClient idle(port_);
  ASSERT_TRUE(idle.Connected());
  Error shutdownErr;
  // Shutdown blocks until the running request is done, and this test has to open the gate
  // meanwhile, so the call needs a thread of its own.
  std::thread stopper([&] { shutdownErr = shutdown(20s); });
  // The closing of the idle connection is the signal that the shutdown has begun. Opening the gate
  // earlier could let the request finish before it.
  ASSERT_TRUE(idle.ReadsEof());  // shutdown is under way
  gate_.Open();
  auto r = client.Read();
  // The join also makes shutdownErr ready to be read, as the other thread writes it.
  stopper.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr.Message();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->Header("Connection"), "close") << "a request finishing during shutdown ends its connection";
  EXPECT_TRUE(client.ReadsEof());
}

TEST_F(ServerTest, ShutdownPastDeadlineEndsWaitingHandlersWithItsError) {
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/slow")));
  ASSERT_TRUE(gate_.WaitArrived(1));
  // The gate stays closed, so the handler cannot finish within the 300 milliseconds.
  Error err = shutdown(300ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  serveThread_.join();  // Serve returns once Shutdown gave up
  auto r = client.Read();
  ASSERT_TRUE(r) << "the handler's answer to its failed wait is still delivered";
  // The cancelled wait makes Enter return false, and /slow turns that into its 504.
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(client.ReadsEof());
}

// Work on the pools does not hold up a shutdown past its deadline: the waits of jobs running
// and queued end with its error, queued jobs never start, and the server goes while the running
// jobs still block their threads.
TEST_F(ServerTest, ShutdownKeepsItsDeadlineWhateverRunsOrWaitsInThePools) {
  // The jobs hold shares of both objects because they go on running after their requests and the
  // server have ended. The entered counter is touched only by handlers and can stay a plain local.
  auto release = std::make_shared<async::Event>();
  auto started = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t> entered{0};
  app_.Get("/files-work", [&, release, started](Ctx& c) -> Error {
    ++entered;
    Error err = async::Offload(async::Work::Files, [release, started] {
      ++*started;
      // This wait ignores cancellation, so the job keeps its pool thread until the test sets the
      // event, whatever the shutdown does.
      release->WaitUncancellable();
    });
    return err ? err : c.SendString("done");
  });
  start();
  const size_t threads = async::WorkThreads(async::Work::Files);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i <= threads; ++i) {  // one more than the pool has threads: it queues
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->Send(RequestText("GET", "/files-work")));
  }
  auto until = std::chrono::steady_clock::now() + 20s;
  // Both conditions are needed: every pool thread is busy with a job, and the extra handler has
  // come in as well, whose job then has no thread to run on.
  while ((*started < threads || entered < threads + 1) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(*started, threads);
  ASSERT_EQ(entered, threads + 1);

  Error err = shutdown(300ms);
  EXPECT_TRUE(errors::Is(err, async::ErrDeadlineExceeded)) << err.Message();
  serveThread_.join();
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r) << "each answer is written within the grace";
    // The cancelled Offload returns its error, the handler passes it on, and the default error
    // handler answers 500 with its text.
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(r->body.find("context deadline exceeded"), std::string::npos) << r->body;
  }
  server_.reset();  // ends its loops without waiting for the jobs
  // The event is still unset although the server is destroyed, which shows that its end did not
  // depend on the blocked jobs.
  EXPECT_FALSE(release->IsSet());
  // Frees the pool threads, which the probe below needs in order to run.
  release->Set();
  // The queued job was dropped: a job queued after it runs, and it did not.
  async::Event probed;
  {
    async::Loop loop;
    // A loop of its own takes the place of the destroyed server's loops for this Offload. Its
    // completion callback reports the end of the probe and stops the loop, so that Run returns.
    loop.Spawn([&] { EXPECT_FALSE(async::Offload(async::Work::Files, [] {})); }, [&] { probed.Set(); loop.Stop(); });
    loop.Run();
  }
  probed.WaitUncancellable();
  // Still the number of pool threads: one more would mean that the job of the extra request had
  // run after all.
  EXPECT_EQ(*started, threads);
}

TEST_F(ServerTest, ShutdownBeforeServe) {
  http::Server server(app_, {.ioThreads = 1});
  ASSERT_FALSE(server.Bind("127.0.0.1", 0));
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 1s));
  // Serve is called on the test's own thread, so it has to notice the earlier shutdown by itself;
  // nothing would stop it later.
  EXPECT_FALSE(server.Serve()) << "Serve after Shutdown returns at once";
}

TEST_F(ServerTest, BindErrorsNameAddressAndReason) {
  start();
  http::Server second(app_, {.ioThreads = 1});
  // The fixture's server already holds this port, which makes the second Bind fail for certain.
  Error err = second.Bind("127.0.0.1", port_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("in use"), std::string::npos) << err.Message();

  http::Server third(app_, {.ioThreads = 1});
  // The top-level name "invalid" is reserved and never resolves, so the failure does not depend on
  // the network.
  err = third.Bind("no-such-host.invalid", 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no-such-host.invalid"), std::string::npos) << err.Message();

  http::Server v6(app_, {.ioThreads = 1});
  EXPECT_TRUE(v6.Bind("::1", 0)) << "IPv4 only";

  http::Server unbound(app_, {.ioThreads = 1});
  // Serve without a successful Bind has to report an error.
  EXPECT_TRUE(unbound.Serve());
}

TEST_F(ServerTest, HostNamesResolveToIPv4) {
  http::Server server(app_, {.ioThreads = 1});
  Error err = server.Bind("localhost", 0);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(server.Port(), 0);
}

// Framing and header rules on raw bytes: what each request gets, whether the connection stays, and
// whether a request smuggled behind it runs.
TEST_F(ServerTest, FramingAndHostRules) {
  std::string oneByteChunks;
  // Each chunk takes six bytes on the wire for one byte of body: 4200 bytes carry the 700 that the
  // handler must count.
  for (int i = 0; i < 700; ++i) oneByteChunks += "1\r\nx\r\n";
  // Complete and valid by itself, so it would be answered if the server took it for a request of
  // its own.
  const std::string next = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // empty: not checked
    bool kept;         // the next request on the connection is answered
  } cases[] = {
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, "", false},
      {"identity alone", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400, "", false},
      {"chunked not final", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400, "",
       false},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "", false},
      {"coding not implemented", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501, "",
       false},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "3",
       true},
      {"many small chunks in one write",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + oneByteChunks + "0\r\n\r\n", 200, "700",
       true},
      {"chunk line over its limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=" + std::string(5000, 'e') +
           "\r\nx\r\n0\r\n\r\n",
       431, "", false},
      {"trailer over its limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
           std::string(5000, 't') + "\r\n\r\n",
       431, "", false},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400, "", false},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", false},
      {"HTTP/1.0 needs no Host", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, "hello", true},
      {"body for a route that takes none", "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde", 405, "",
       false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    // Both requests go out together, so the bytes of the second can already be waiting when the
    // server decides about the first.
    ASSERT_TRUE(client.Send(c.request + next));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.kept) {
      // The second answer also shows that the first body was consumed exactly to its end;
      // otherwise the next request would not parse.
      auto second = client.Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "hello");
    } else {
      EXPECT_TRUE(client.ReadsEof()) << "closed, and the bytes behind it never ran as a request";
    }
  }
}

TEST_F(ServerTest, UnwantedBodyIsAnsweredWithoutWaitingForIt) {
  start();
  RawClient client(port_);
  // Announces 4 MiB but sends none of it: the answer comes after the header alone.
  ASSERT_TRUE(client.Send("POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // The announced body was not read, so its bytes could be mistaken for a next request if the
  // connection stayed open.
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST_F(ServerTest, BodiesBeyondTheBudgetAre503) {
  start({.bodyBudget = 100 * 1024});
  RawClient holding(port_);  // holds most of the budget with a body it has not finished
  // The budget is 102400 bytes. The 95000 sent here plus a second body of 10000 make 105000, which
  // is too much, while either body fits alone.
  ASSERT_TRUE(holding.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(95000, 'a')));
  RawClient other(port_);
  std::string body(10000, 'b');
  auto sendOther = [&] {
    return other.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + body);
  };
  // The holder's bytes may still be on their way; the second body is refused once they count.
  std::optional<testhttp::Response> r;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Each attempt opens a new connection, because a refused body ends the one it came on.
    RawClient probe(port_);
    ASSERT_TRUE(probe.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10000\r\n\r\n" + body));
    r = probe.Read();
    ASSERT_TRUE(r);
    if (r->status == 503) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("Connection"), "close");
  // Once the holder finishes, its bytes leave the budget and bodies are taken again.
  ASSERT_TRUE(holding.Send(std::string(5000, 'a')));
  auto done = holding.Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "100000");
  // Sent only after the holder's answer has arrived, so that its bytes no longer count against the
  // budget.
  ASSERT_TRUE(sendOther());
  auto ok = other.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "10000");
}

}  // namespace
