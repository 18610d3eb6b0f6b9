// Smallest useful server over lib/http: a filter answers OPTIONS with 200 "OK" (as the
// application's CORS filter does), GET /hello answers "hello". For wrk runs beside nginx.
//
//   bench_http_min [--host H] [--port N] [--io-threads N] [--filters N]
//
// --filters adds that many pass-through filters in front, to see what each costs.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "http/Server.hpp"

namespace {

// How long the server may take to drain connections after a stop signal.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

int usage() {
  std::fputs("usage: bench_http_min [--host H] [--port N] [--io-threads N] [--filters N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 8081;
  int ioThreads = 0;
  int filters = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--host")
      host = v;
    else if (a == "--port")
      port = std::atoi(v);
    else if (a == "--io-threads")
      ioThreads = std::atoi(v);
    else if (a == "--filters")
      filters = std::atoi(v);
    else
      return usage();
  }

  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  http::App app;
  app.Use([](http::Ctx& c) {
    if (c.Method() == "OPTIONS") return c.Status(200).SendString("OK");
    return c.Next();
  });
  for (int i = 0; i < filters; ++i) app.Use([](http::Ctx& c) { return c.Next(); });
  app.Get("/hello", [](http::Ctx& c) { return c.SendString("hello"); });

  http::Server server(app, {.ioThreads = ioThreads});
  if (auto err = server.Bind(host, static_cast<uint16_t>(port))) {
    fmt::print(stderr, "{}\n", err.Message());
    return 1;
  }
  fmt::print(stderr, "listening on {}:{}\n", host, server.Port());
  std::thread serving([&] {
    if (auto err = server.Serve()) fmt::print(stderr, "Server stopped: {}\n", err.Message());
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  auto err = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  serving.join();
  if (err) {
    fmt::print(stderr, "Shutdown error:{}\n", err.Message());
    return 1;
  }
  return 0;
}
