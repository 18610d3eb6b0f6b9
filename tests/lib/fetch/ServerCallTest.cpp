// A handler waiting on an outgoing call that never answers: other requests go on meanwhile, and a
// shutdown past its deadline ends the call with the deadline's error.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "async/Async.hpp"
#include "fetch/Fetch.hpp"
#include "http/Server.hpp"
#include "lib/http/RawClient.hpp"
#include "support/HttpPeer.hpp"

namespace {

using namespace std::chrono_literals;
using testhttp::RawClient;
using testhttp::RequestText;

// Runs a server with one I/O thread whose /call handler waits on a held peer, checks that /hello
// is still answered, then shuts down with a deadline of 200 ms. The end of the wait must show in
// three places: Shutdown and the handler's fetch::Do both report ErrDeadlineExceeded, and the
// waiting client reads status 500.
TEST(ServerOutgoingCall, ShutdownPastItsDeadlineEndsTheCall) {
  testsupport::HttpPeer peer([](const testsupport::PeerRequest&) {
    testsupport::PeerAnswer a;
    a.hold = true;  // never answers
    return a;
  });
  std::mutex mu;
  errors::Error callErr;
  http::App app;
  app.Get("/call", [&](http::Ctx& c) -> errors::Error {
    auto r = fetch::Do({.method = "GET", .url = peer.URL() + "/slow", .timeout = 300s});
    {
      // The handler writes callErr on the server's side while the test reads it on its own thread.
      std::lock_guard lk(mu);
      callErr = r ? errors::Error{} : r.error();
    }
    if (!r) return r.error();
    return c.SendString(r->body);
  });
  app.Get("/hello", [](http::Ctx& c) { return c.SendString("hello"); });
  http::Server server(app, {.ioThreads = 1});
  ASSERT_FALSE(server.Bind("127.0.0.1", 0));
  std::thread serving([&] { EXPECT_FALSE(server.Serve()); });

  RawClient waiting(server.Port());
  ASSERT_TRUE(waiting.Send(RequestText("GET", "/call")));
  // The handler must be inside its outgoing call before /hello is sent and the shutdown starts.
  peer.WaitForRequests(1);
  RawClient other(server.Port());
  ASSERT_TRUE(other.Send(RequestText("GET", "/hello")));
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello") << "the waiting call holds no thread";

  errors::Error err = server.Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_TRUE(errors::Is(err, async::ErrDeadlineExceeded)) << err.Message();
  // Serve has to return after the shutdown, or this join would block.
  serving.join();
  std::lock_guard lk(mu);
  EXPECT_TRUE(errors::Is(callErr, async::ErrDeadlineExceeded)) << callErr.Message();
  auto answer = waiting.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
}

}  // namespace
