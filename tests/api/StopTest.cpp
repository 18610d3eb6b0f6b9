// Stopping the web server while a request still waits: the wait ends with the deadline's error,
// Stop reports it, and the server object goes without leaving a thread or a handler behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/Client.hpp"
#include "app/delivery/web/Server.hpp"
#include "async/Async.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WebServerStop, PastItsDeadlineEndsTheWaitingRequestAndJoinsEverything) {
  auto cfg = std::make_shared<config::Config>();
  auto app = std::make_shared<http::App>(web::customErrorHandler);
  std::atomic<bool> inside{false};
  errors::Error waitErr;
  app->Put("/sleep", [&](http::Ctx& c) -> errors::Error {
    inside = true;
    waitErr = async::Sleep(13s);
    if (waitErr) return waitErr;
    return c.SendString("woke");
  });
  auto server = std::make_unique<web::Server>(app, cfg);
  auto port = server->Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error().Message();

  testhttp::Client client("127.0.0.1", *port);
  std::thread caller([&] {
    testhttp::Reply r = client.Do("PUT", "/sleep", {}, "");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("context deadline exceeded"), std::string::npos) << r.body;
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  errors::Error err = server->Stop(std::chrono::steady_clock::now() + 300ms);
  EXPECT_TRUE(errors::Is(err, async::ErrDeadlineExceeded)) << err.Message();
  server.reset();  // no joinable thread left: this must not end the process
  caller.join();
  EXPECT_TRUE(errors::Is(waitErr, async::ErrDeadlineExceeded)) << waitErr.Message();
}

}  // namespace
