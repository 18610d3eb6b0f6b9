// Name lookup through getaddrinfo_a, whose completion sets an Event from the C library's own
// notification thread, then a non-blocking connect per address.
#include "async/Dial.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace async {

namespace {

// One resolved endpoint of either family: the storage is large enough for both IPv4 and IPv6, and
// len is the part of it that connect reads.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// One lookup, shared by the waiter and the notification: a waiter that gives up leaves it to end
// on its own.
struct Lookup {
  // The request in cb points into host, service and hints, so they live here beside it rather than
  // on the waiter's stack, which may be gone before the lookup ends.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb cb{};
  Event done;
  ~Lookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

// Runs on a thread of the C library. The holder's reference keeps the Lookup alive through Set
// even if the waiter has already left; deleting it may free the Lookup and its results.
void lookupDone(sigval v) {
  auto* holder = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  (*holder)->done.Set();
  delete holder;
}

errors::Result<std::vector<Address>> resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
  // Address literals need no lookup.
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
    return std::vector<Address>{a};
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
    return std::vector<Address>{a};
  }

  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = std::to_string(port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  lookup->cb.ar_name = lookup->host.c_str();
  lookup->cb.ar_service = lookup->service.c_str();
  lookup->cb.ar_request = &lookup->hints;
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = lookupDone;
  // sival_ptr carries only a raw pointer, so the notification gets a reference of its own on the
  // heap, which lookupDone deletes.
  auto* holder = new std::shared_ptr<Lookup>(lookup);
  notify.sigev_value.sival_ptr = holder;
  gaicb* list[] = {&lookup->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify); rc != 0) {
    delete holder;
    return errors::Fail(errors::Errorf("lookup {}: {}", host, gai_strerror(rc)));
  }
  // Passed on without a "lookup" prefix, so that callers still recognise ErrTimedOut or the
  // cancellation's error.
  if (errors::Error err = lookup->done.WaitUntil(deadline)) return errors::Fail(err);
  if (int rc = gai_error(&lookup->cb); rc != 0)
    return errors::Fail(errors::Errorf("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<Address> out;
  for (addrinfo* ai = lookup->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address found;
    std::memcpy(&found.addr, ai->ai_addr, ai->ai_addrlen);
    found.len = ai->ai_addrlen;
    out.push_back(found);
  }
  if (out.empty()) return errors::Fail(errors::Errorf("lookup {}: no address", host));
  return out;
}

// One attempt: the socket once connected, else the cause (ErrTimedOut past the deadline).
errors::Result<int> connectTo(const Address& a, Clock::time_point deadline) {
  int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::New(fmt::format("socket: {}", std::strerror(errno))));
  // Until connectTo returns the socket it owns it, so each failure from here on goes through this
  // and closes it.
  auto fail = [fd](errors::Error err) {
    ::close(fd);
    return errors::Fail(std::move(err));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd;
  if (errno != EINPROGRESS) return fail(errors::New(fmt::format("connect: {}", std::strerror(errno))));
  for (;;) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of counting as expired; zero or less
    // means that the deadline has really come.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(ErrTimedOut);
    auto ready = WaitFd(fd, kWritable, left);
    if (!ready) return fail(ready.error());
    // Nothing ready means the wait's time passed; the next turn measures again and ends with
    // ErrTimedOut once nothing is left.
    if (*ready != 0) break;
  }
  // Writable says only that the attempt has ended, not how; SO_ERROR holds the outcome, 0 when
  // connected.
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return fail(errors::New(fmt::format("connect: {}", std::strerror(soErr))));
  return fd;
}

}  // namespace

// Tries the addresses one after another in the resolver's order. Lookup and attempts share the one
// deadline: with 5 s in all, a lookup of 1 s and a refusal after 1 s leave 3 s for the next
// address.
errors::Result<int> Dial(const std::string& host, uint16_t port, Clock::time_point deadline) {
  auto addresses = resolve(host, port, deadline);
  if (!addresses) return errors::Fail(addresses.error());
  errors::Error last;
  for (const Address& a : *addresses) {
    auto fd = connectTo(a, deadline);
    if (fd) return fd;
    last = fd.error();
    // Out of time or cancelled: no other address is tried.
    if (errors::Is(last, ErrTimedOut) || Cancelled()) break;
  }
  // resolve never succeeds with an empty list, so at least one attempt was made and last holds its
  // error.
  return errors::Fail(last);
}

}  // namespace async
