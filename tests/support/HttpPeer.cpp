// The scripted HTTP peer: Boost.Asio on one thread, a session per connection, keep-alive.
#include "support/HttpPeer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// Checked only while the blank line is still missing. A buffer of exactly 65536 bytes still gets
// one more read of up to 16384, so in_ can reach 81920 bytes before the connection is dropped.
constexpr size_t kMaxHead = 64 * 1024;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Returns the first match in arrival order, ignoring case. A missing header and one with an empty
// value both give an empty string.
std::string PeerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

PeerAnswer JsonAnswer(int status, std::string body) {
  PeerAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// The list must hold at least one answer, because the last one repeats. With three answers the
// fifth call has *next at 4, and min(4, 2) picks index 2 again. The counter sits behind a
// shared_ptr because take() copies the script for each request, and a counter held by value would
// start again in every copy.
HttpPeer::Script Sequence(std::vector<PeerAnswer> answers) {
  auto next = std::make_shared<size_t>(0);
  return [answers = std::move(answers), next](const PeerRequest&) {
    size_t i = std::min(*next, answers.size() - 1);
    ++*next;
    return answers[i];
  };
}

// State shared with the test's threads is script, requests and connections, guarded by mu. The
// released flag and the held list have no lock, so other threads reach them by posting to ioc.
struct HttpPeer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  Script script;
  std::vector<PeerRequest> requests;
  size_t connections = 0;

  // On the peer's thread only.
  bool released = false;
  // Each entry keeps its session alive, and so its connection open, until the answer is sent or
  // the list is cleared.
  std::vector<std::function<void()>> held;

  void accept();
  template <class Stream>
  void startSession(Stream stream);

  // Records the request and picks its answer.
  PeerAnswer take(PeerRequest r) {
    // The script is copied under the lock and run outside it, so a script may itself call
    // Requests() or SetScript() without locking mu twice.
    Script s;
    {
      std::lock_guard lk(mu);
      s = script;
    }
    PeerAnswer a = s ? s(r) : PeerAnswer{};
    {
      std::lock_guard lk(mu);
      // Recorded after the script has run, so a script that asks for Count() does not see the
      // request it is answering.
      requests.push_back(std::move(r));
    }
    return a;
  }
  void notify() { arrived.notify_all(); }
};

namespace {

// One connection, plain or TLS. It runs one operation at a time, from read to parse to respond to
// write and back to parse, so its buffers need no lock. Nothing owns a session but its pending
// handler or held answer: a path that returns without starting another step destroys it and closes
// the socket.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(HttpPeer::Impl& peer, Stream stream) : peer_(peer), stream_(std::move(stream)), timer_(peer.ioc) {}

  // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
  // the object.
  void start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    stream_.async_read_some(asio::buffer(chunk_), [self = this->shared_from_this()](const error_code& ec, size_t n) {
      if (ec) return;
      self->in_.append(self->chunk_.data(), n);
      self->parse();
    });
  }

  // Works on whatever in_ holds, even nothing, and starts again from the first byte after each
  // read. Until the request is complete it has no effect outside r, so repeating it is harmless.
  void parse() {
    size_t headEnd = in_.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (in_.size() > kMaxHead) return;  // drop the connection
      read();
      return;
    }
    PeerRequest r;
    // The views below point into in_, which must stay unchanged until their last use; the erase
    // comes after that.
    std::string_view head(in_.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4.
    // A line with a single space has sp1 equal to sp2 and ends the session unanswered.
    if (sp1 == std::string_view::npos || sp2 <= sp1) return;
    r.method = requestLine.substr(0, sp1);
    r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    bool chunked = false;
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      // Moved on before any continue, so a line without a colon cannot stall the loop. The last
      // header has no line break inside head, which gives npos: the rest is taken and the loop
      // ends.
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(trim(line.substr(0, colon)));
      std::string value(trim(line.substr(colon + 1)));
      if (equalFold(name, "Content-Length")) contentLength = std::stoul(value);
      if (equalFold(name, "Transfer-Encoding")) chunked = true;
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    if (chunked) {
      write(PeerAnswer{.status = 400, .body = "chunked bodies are not read by this peer"});
      return;
    }
    // With a 40-byte head and a 10-byte body, total is 54. If in_ holds 60 bytes, the last 6 stay
    // there as the start of the next request.
    size_t total = headEnd + 4 + contentLength;
    if (in_.size() < total) {
      read();
      return;
    }
    r.body = in_.substr(headEnd + 4, contentLength);
    in_.erase(0, total);
    PeerAnswer a = peer_.take(std::move(r));
    respond(std::move(a));
    // Comes after respond(), so the thread this wakes finds a held answer already in the list.
    peer_.notify();
  }

  // hangUp wins over hold, and hold over delay. A held answer goes straight to write() on release,
  // so its delay is not applied; if the peer is already released, the delay does count.
  void respond(PeerAnswer a) {
    auto self = this->shared_from_this();
    if (a.hangUp) {
      error_code ignored;
      // Acts on the TCP socket beneath any TLS layer, so the client sees the connection end with
      // no answer and no TLS closing message.
      lowest().shutdown(tcp::socket::shutdown_both, ignored);
      lowest().close(ignored);
      return;
    }
    if (a.hold && !peer_.released) {
      peer_.held.push_back([self, a = std::move(a)] { self->write(a); });
      return;
    }
    if (a.delay.count() > 0) {
      timer_.expires_after(a.delay);
      timer_.async_wait([self, a = std::move(a)](const error_code& ec) {
        if (!ec) self->write(a);
      });
      return;
    }
    write(a);
  }

  void write(const PeerAnswer& a) {
    // The answer is copied into a member because async_write needs its bytes until it completes,
    // while the caller's object may be gone by then.
    out_ = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    for (const auto& [k, v] : a.headers) out_ += k + ": " + v + "\r\n";
    out_ += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n";
    out_ += a.body;
    asio::async_write(stream_, asio::buffer(out_), [self = this->shared_from_this()](const error_code& ec, size_t) {
      // Parse before reading: the next request may already be in in_, and a read would then wait
      // for bytes that never come.
      if (!ec) self->parse();  // the next request on the same connection
    });
  }

  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  HttpPeer::Impl& peer_;
  Stream stream_;
  asio::steady_timer timer_;
  std::array<char, kReadChunk> chunk_;
  std::string in_;
  std::string out_;
};

}  // namespace

template <class Stream>
void HttpPeer::Impl::startSession(Stream stream) {
  std::make_shared<Session<Stream>>(*this, std::move(stream))->start();
}

void HttpPeer::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket sock) {
    if (ec) return;
    {
      std::lock_guard lk(mu);
      // Counted before the TLS handshake, so a client that rejects the certificate still counts.
      ++connections;
    }
    if (tls) {
      startSession(asio::ssl::stream<tcp::socket>(std::move(sock), *tls));
    } else {
      startSession(std::move(sock));
    }
    accept();
  });
}

HttpPeer::HttpPeer(Script script, std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port; Port() asks the bound acceptor which one it got.
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->accept();
  // Started last: the pending accept gives run() work, without which it would return at once, and
  // the port already listens when the constructor returns.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

HttpPeer::~HttpPeer() {
  // Pending work is abandoned, so held and delayed answers are never sent. After the join no other
  // thread uses the held list, and it can be cleared here directly.
  impl_->ioc.stop();
  impl_->thread.join();
  // Sessions go with the handlers and held answers that keep them, before the io_context.
  impl_->held.clear();
}

uint16_t HttpPeer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpPeer::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

void HttpPeer::SetScript(Script script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<PeerRequest> HttpPeer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t HttpPeer::Count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

void HttpPeer::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

// Counts requests since the last ClearRequests() and has no timeout. It must not be called from a
// script, which runs on the very thread that would record the request.
void HttpPeer::WaitForRequests(size_t n) const {
  std::unique_lock lk(impl_->mu);
  impl_->arrived.wait(lk, [&] { return impl_->requests.size() >= n; });
}

// Returns before the answers go out. The peer stays released, so later answers marked hold are
// sent too, until HoldAgain().
void HttpPeer::Release() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->released = true;
    auto held = std::move(impl->held);
    impl->held.clear();
    for (auto& send : held) send();
  });
}

void HttpPeer::HoldAgain() {
  std::promise<void> done;
  asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    impl->released = false;
    done.set_value();
  });
  // Waiting makes sure a request sent after this call is held, and keeps done alive for the
  // handler that refers to it. Called from a script, it would block the thread that has to run
  // that handler.
  done.get_future().wait();
}

size_t HttpPeer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

// ---- certificate ----

namespace {

[[noreturn]] void certFail(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

void addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) certFail("extension");
  X509_add_ext(x, ext, -1);
  // X509_add_ext stores its own copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert::TestCert() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tm-cert-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path is read from pattern only afterwards.
  if (!::mkdtemp(pattern.data())) certFail("mkdtemp");
  dir_ = pattern;
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) certFail("key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same, and the certificate is signed with its own key, so a client
  // can load cert.pem as its trust root.
  X509_set_issuer_name(x.get(), name);
  addExtension(x.get(), NID_basic_constraints, "critical,CA:TRUE");
  // URL() uses the numeric address, which clients match against an IP entry, not a DNS one.
  addExtension(x.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) certFail("sign");

  FILE* f = std::fopen(key_.c_str(), "w");
  if (!f || !PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr)) certFail("write key");
  std::fclose(f);
  f = std::fopen(cert_.c_str(), "w");
  if (!f || !PEM_write_X509(f, x.get())) certFail("write certificate");
  std::fclose(f);
}

TestCert::~TestCert() {
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testsupport
