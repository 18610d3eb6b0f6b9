// Outgoing exchanges against a scripted local peer, each on a coroutine of a loop and on a plain
// thread: round trips, many waiting transfers on one loop thread, time limits, refused
// connections, cancellation by the loop, TLS verification, the body limit and the error texts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/Async.hpp"
#include "fetch/Fetch.hpp"
#include "support/HttpPeer.hpp"
#include "support/LoopThread.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpPeer;
using testsupport::LoopThread;
using testsupport::PeerAnswer;
using testsupport::PeerRequest;

// Makes exchanges with fetch::Do against scripted peers and checks both ends: the response or
// error the caller gets, and the requests and connections the peer counted. Tests that loop over
// kBoth go through doOn, so the same expectations hold on a loop's coroutine and on a plain
// thread. Tests about the loop itself spawn their coroutines directly and wait for them through an
// Event. Where a test cancels, stops or releases a held transfer, it calls WaitForRequests first,
// so that the transfer is known to be waiting at that moment.
enum class Where { Coroutine, Thread };
std::string name(Where w) { return w == Where::Coroutine ? "coroutine" : "thread"; }

// One exchange, made on a loop's coroutine or on the calling thread.
errors::Result<fetch::Response> doOn(Where where, const fetch::Request& req) {
  if (where == Where::Thread) return fetch::Do(req);
  // Starts as a failure, so an exchange that never ran shows up as "not run" and not as an empty
  // success.
  errors::Result<fetch::Response> out = errors::Fail(errors::New("not run"));
  async::Event done;
  // Declared after out and done, so it is destroyed before them; the spawned functions hold
  // references to both.
  LoopThread lt;
  lt.spawn([&] { out = fetch::Do(req); }, [&] { done.Set(); });
  // out may be read only once the second function has set the event, because the coroutine writes
  // it until then.
  done.WaitUncancellable();
  return out;
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of the
// process. Names starting with a dot are "." and "..", so they are skipped.
size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// A port on 127.0.0.1 that is bound but not listening: connecting is refused.
struct RefusingPort {
  // The socket stays open and bound until the destructor, which keeps the port taken while nothing
  // listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  RefusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from a{}, so the kernel picks a free port; getsockname below reads
    // back which one.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, while the test prints it into a URL as a
    // plain number.
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
};

const Where kBoth[] = {Where::Coroutine, Where::Thread};

TEST(Fetch, RoundTripCarriesMethodHeadersAndBodyBothWays) {
  // The peer picks the status by method and echoes the body behind "got:", so the response alone
  // already proves what arrived.
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    a.status = r.method == "POST" ? 201 : 200;
    a.headers = {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    a.body = "got:" + r.body;
    return a;
  });
  for (Where where : kBoth) {
    SCOPED_TRACE(name(where));
    // Both passes share the peer and its log keeps growing, so each pass finds its own requests
    // from this index on: 0 in the first pass, 3 in the second.
    size_t before = peer.Count();
    fetch::Request post;
    post.method = "POST";
    // The target must arrive as written: "%20" is neither decoded nor escaped a second time.
    post.url = peer.URL() + "/items?q=1&r=%20";
    post.headers = {{"X-Test", "value one"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
    post.body = R"({"k":"v"})";
    auto r = doOn(where, post);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"(got:{"k":"v"})");
    EXPECT_EQ(r->Header("x-reply"), "yes");
    // Header ignores case and returns the first of several values; the list of headers still holds
    // both cookies.
    EXPECT_EQ(r->Header("set-cookie"), "a=1");
    EXPECT_EQ(std::ranges::count_if(r->headers, [](auto& h) { return h.first == "Set-Cookie"; }), 2);

    // No method is set, and the peer is expected to see GET.
    fetch::Request get;
    get.url = peer.URL() + "/plain";
    auto g = doOn(where, get);
    ASSERT_TRUE(g.has_value()) << g.error().Message();
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->body, "got:");

    fetch::Request bare;  // a body without a content type stays without one
    bare.method = "PUT";
    bare.url = peer.URL() + "/bare";
    bare.body = "x";
    ASSERT_TRUE(doOn(where, bare).has_value());

    auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), before + 3);
    const PeerRequest& p = seen[before];
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.target, "/items?q=1&r=%20");
    EXPECT_EQ(p.Header("X-Test"), "value one");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.Header("Content-Length"), "9");
    // The list is searched because an empty text from Header would not tell an empty header from a
    // missing one.
    EXPECT_TRUE(std::ranges::any_of(p.headers, [](auto& h) { return h.first == "X-Empty" && h.second.empty(); }));
    // An Expect header would ask the peer for an interim answer before the body is sent; none may
    // go out.
    EXPECT_EQ(p.Header("Expect"), "");
    EXPECT_EQ(p.body, R"({"k":"v"})");
    EXPECT_EQ(seen[before + 1].method, "GET");
    EXPECT_EQ(seen[before + 1].body, "");
    EXPECT_EQ(seen[before + 2].method, "PUT");
    EXPECT_EQ(seen[before + 2].Header("Content-Type"), "");
    EXPECT_EQ(seen[before + 2].body, "x");
  }
}

TEST(Fetch, TwoHundredWaitingTransfersOnOneLoopHoldNoThread) {
  constexpr int kTransfers = 200;
  HttpPeer warm([](const PeerRequest&) { return PeerAnswer{}; });
  LoopThread lt;
  // One exchange first, so that whatever is made once per process or loop exists already.
  {
    async::Event done;
    lt.spawn([&] { EXPECT_TRUE(fetch::Do({.url = warm.URL() + "/warm"}).has_value()); }, [&] { done.Set(); });
    done.WaitUncancellable();
  }
  // Each answer is held until Release and carries its target as the body, so that a result can be
  // matched to its transfer.
  HttpPeer slow([](const PeerRequest& r) {
    PeerAnswer a;
    a.hold = true;
    a.body = r.target;
    return a;
  });
  // Taken once the loop and both peers exist, so threads they own are part of the baseline.
  size_t threadsBefore = threadCount();
  // Sized up front: each coroutine writes its own element by index, and the vector must not move
  // while they run.
  std::vector<errors::Result<fetch::Response>> results(kTransfers, errors::Fail(errors::New("not run")));
  std::atomic<int> finished{0};
  async::Event allDone;
  for (int i = 0; i < kTransfers; ++i) {
    // i is captured by value because the loop variable changes before the coroutine uses it. The
    // limit of 600 s is far beyond the expected run, so that no transfer ends by timeout.
    lt.spawn([&, i] { results[i] = fetch::Do({.url = slow.URL() + "/" + std::to_string(i), .timeout = 600s}); },
             [&] {
               // Only the completion that raises the count from 199 to 200 sets the event.
               if (++finished == kTransfers) allDone.Set();
             });
  }
  // The thread count below means something only when all 200 requests have reached the peer and
  // are unanswered.
  slow.WaitForRequests(kTransfers);
  EXPECT_EQ(threadCount(), threadsBefore) << "threads while the transfers wait";
  EXPECT_EQ(finished.load(), 0);
  // One connection per transfer: none of them queues behind another.
  EXPECT_EQ(slow.Connections(), static_cast<size_t>(kTransfers));
  slow.Release();
  allDone.WaitUncancellable();
  EXPECT_EQ(threadCount(), threadsBefore) << "threads after the transfers";
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().Message();
    EXPECT_EQ(results[i]->status, 200);
    EXPECT_EQ(results[i]->body, "/" + std::to_string(i));
  }
}

TEST(Fetch, TimeLimitEndsTheExchangeAndTheErrorHidesQueryAndHeaders) {
  HttpPeer never([](const PeerRequest&) { return PeerAnswer{.hold = true}; });
  for (Where where : kBoth) {
    SCOPED_TRACE(name(where));
    fetch::Request req;
    req.url = never.URL() + "/slow?key=secret-in-query";
    req.headers = {{"Authorization", "Bearer secret-token"}};
    // The answer is held for good, so this limit is the only thing that ends the exchange.
    req.timeout = 100ms;
    auto r = doOn(where, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), fetch::ErrTimeout)) << r.error().Message();
    const std::string& text = r.error().Message();
    // The text names the method, here the default one, and the URL cut before its query.
    EXPECT_TRUE(text.starts_with("GET " + never.URL() + "/slow: timed out")) << text;
    // Both the query and the Authorization value contain "secret", so one search covers both.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(Fetch, RefusedConnectionIsAConnectionFailure) {
  RefusingPort closed;
  for (Where where : kBoth) {
    SCOPED_TRACE(name(where));
    fetch::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(closed.port) + "/x";
    req.body = "b";
    auto r = doOn(where, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), fetch::ErrConnection)) << r.error().Message();
    // The two kinds must stay apart, so that a caller can tell a refused connection from a slow
    // answer.
    EXPECT_FALSE(errors::Is(r.error(), fetch::ErrTimeout));
  }
  // A peer that closes without answering.
  HttpPeer hangUp([](const PeerRequest&) { return PeerAnswer{.hangUp = true}; });
  for (Where where : kBoth) {
    SCOPED_TRACE(name(where));
    // Unlike the refusing port, this peer accepts the connection and then closes it; both end in
    // the same kind of error.
    auto r = doOn(where, {.url = hangUp.URL() + "/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), fetch::ErrConnection)) << r.error().Message();
  }
}

TEST(Fetch, CancelledLoopEndsAWaitingTransferAtOnce) {
  HttpPeer never([](const PeerRequest&) { return PeerAnswer{.hold = true}; });
  errors::Result<fetch::Response> got = errors::Fail(errors::New("not run"));
  async::Event done;
  {
    LoopThread lt;
    // With 600 s to go, an early end can only come from CancelWaits.
    lt.spawn([&] { got = fetch::Do({.url = never.URL() + "/wait", .timeout = 600s}); }, [&] { done.Set(); });
    // Without this wait the cancel could come first, and the exchange would fail like the late one
    // below, without a request.
    never.WaitForRequests(1);
    lt.loop.CancelWaits();
    done.WaitUncancellable();
    // Later exchanges on that loop fail at once, without a request.
    async::Event again;
    errors::Result<fetch::Response> late = errors::Fail(errors::New("not run"));
    lt.spawn([&] { late = fetch::Do({.url = never.URL() + "/late"}); }, [&] { again.Set(); });
    again.WaitUncancellable();
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(errors::Is(late.error(), async::ErrDeadlineExceeded)) << late.error().Message();
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), async::ErrDeadlineExceeded)) << got.error().Message();
  // The loop's error is wrapped with the method and URL, in the same form as a time limit.
  EXPECT_TRUE(got.error().Message().starts_with("GET " + never.URL() + "/wait: ")) << got.error().Message();
  // Only "/wait" reached the peer; "/late" failed before sending.
  EXPECT_EQ(never.Count(), 1u);
}

TEST(Fetch, DestroyingALoopEndsItsTransfersAndClosesKeptConnections) {
  HttpPeer peer([](const PeerRequest&) { return PeerAnswer{.body = "ok"}; });
  HttpPeer never([](const PeerRequest&) { return PeerAnswer{.hold = true}; });
  // The results live outside the block because the coroutine still writes to waiting while the
  // loop is being destroyed.
  errors::Result<fetch::Response> first = errors::Fail(errors::New("not run"));
  errors::Result<fetch::Response> second = errors::Fail(errors::New("not run"));
  errors::Result<fetch::Response> waiting = errors::Fail(errors::New("not run"));
  {
    async::Loop loop;
    // The three calls run one after another on one coroutine, so the second finds the connection
    // of the first free, and the third is the only one waiting when the loop stops.
    loop.Spawn([&] {
      first = fetch::Do({.url = peer.URL() + "/a"});
      second = fetch::Do({.url = peer.URL() + "/b"});  // reuses the kept connection
      waiting = fetch::Do({.url = never.URL() + "/wait", .timeout = 600s});
    });
    // Run occupies this thread, so Stop has to come from another, and only after the third
    // exchange has reached its peer.
    std::thread stopper([&] {
      never.WaitForRequests(1);
      loop.Stop();
    });
    loop.Run();
    stopper.join();
    // Run has returned, but the coroutine is still suspended in its third call; the loop's
    // destructor ends it at the close of this block.
    EXPECT_EQ(loop.Active(), 1u);
  }
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(peer.Connections(), 1u);  // kept and reused, and still open when the loop went
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(errors::Is(waiting.error(), async::ErrDeadlineExceeded)) << waiting.error().Message();
}

TEST(Fetch, TlsPeersAreVerifiedAgainstTheChosenBundle) {
  testsupport::TestCert cert;
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    // Large enough that curl reads it over many wake-ups through the TLS layer.
    a.body = r.target == "/big" ? std::string(3 * 1024 * 1024 + 7, 'z') : "secure";
    return a;
  }, cert.Files());
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied, because setenv and unsetenv below may invalidate the pointer that getenv returned.
  std::optional<std::string> savedValue = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* what;
    std::string caFile;
    // No value means the variable is unset for the case, which differs from an empty one.
    std::optional<std::string> env;
    bool ok;
  } cases[] = {
      {"bundle in the request", cert.CertFile(), std::nullopt, true},
      {"bundle from SSL_CERT_FILE", "", cert.CertFile(), true},
      {"system store", "", std::nullopt, false},
  };
  for (Where where : kBoth) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name(where) + ", " + c.what);
      if (c.env) {
        ::setenv("SSL_CERT_FILE", c.env->c_str(), 1);
      } else {
        ::unsetenv("SSL_CERT_FILE");
      }
      auto r = doOn(where, {.url = peer.URL() + "/big", .caFile = c.caFile});
      if (c.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(r->body.size(), 3u * 1024 * 1024 + 7);
        // The size alone would not show damaged content, so no byte other than 'z' may occur.
        EXPECT_EQ(r->body.find_first_not_of('z'), std::string::npos);
      } else {
        ASSERT_FALSE(r.has_value());
        // The peer was reached, so a failed verification must not be reported as a connection
        // failure.
        EXPECT_FALSE(errors::Is(r.error(), fetch::ErrConnection)) << r.error().Message();
      }
    }
  }
  // Restores the environment for tests that run later in this process; a variable that was missing
  // is removed again.
  if (savedValue) {
    ::setenv("SSL_CERT_FILE", savedValue->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST(Fetch, AnswersPastTheBodyLimitFailAndRedirectsAreNotFollowed) {
  HttpPeer peer([](const PeerRequest& r) {
    PeerAnswer a;
    if (r.target == "/moved") {
      a.status = 302;
      a.headers = {{"Location", "/elsewhere"}};
      return a;
    }
    a.body = std::string(2048, 'b');
    return a;
  });
  for (Where where : kBoth) {
    SCOPED_TRACE(name(where));
    auto big = doOn(where, {.url = peer.URL() + "/big", .maxResponseBody = 1024});
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(errors::Is(big.error(), fetch::ErrTooLarge)) << big.error().Message();
    // The limit is inclusive: 2048 bytes fit a limit of 2048, while the same body failed against
    // 1024 above.
    auto fits = doOn(where, {.url = peer.URL() + "/big", .maxResponseBody = 2048});
    ASSERT_TRUE(fits.has_value()) << fits.error().Message();
    EXPECT_EQ(fits->body.size(), 2048u);

    size_t before = peer.Count();
    auto moved = doOn(where, {.url = peer.URL() + "/moved"});
    ASSERT_TRUE(moved.has_value()) << moved.error().Message();
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->Header("Location"), "/elsewhere");
    // Following the Location would have added a second request for "/elsewhere".
    EXPECT_EQ(peer.Count(), before + 1);
  }
}

TEST(Fetch, RefusesHeadersThatWouldSplitTheRequest) {
  HttpPeer peer([](const PeerRequest&) { return PeerAnswer{}; });
  for (Where where : kBoth) {
    SCOPED_TRACE(name(where));
    // A line break in a value or a name would end the header line and start one of its own. A
    // colon in a name would shift the split: "X:C: v" reads as X with the value "C: v".
    for (auto header : {std::pair<std::string, std::string>{"X-A", "v\r\nX-Injected: 1"},
                        {"X-B\r\nX-Injected", "1"}, {"", "v"}, {"X:C", "v"}}) {
      auto r = doOn(where, {.url = peer.URL() + "/", .headers = {header}});
      ASSERT_FALSE(r.has_value());
    }
  }
  // The refusal comes before anything is sent, in both passes.
  EXPECT_EQ(peer.Count(), 0u);
}

TEST(Fetch, RedactedURLs) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pw@host:1/p/a?x=1#f", "https://host:1/p/a"},
      {"http://h/p?q", "http://h/p"},
      {"http://h#frag", "http://h"},
      {"http://h", "http://h"},
      {"http://a@b/c@d", "http://b/c@d"},
      {"not a url?x", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch::RedactURL(c.in), c.out) << c.in;
}

}  // namespace
