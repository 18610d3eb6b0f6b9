// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing requests: it records each request
// and answers from a script, over plain TCP or TLS, on one thread of its own however many
// connections are open (so that tests can count the threads of the process). An answer may be
// held back until Release() or forever (a peer that never answers), or sent after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct PeerRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  // First value of a header (case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

struct PeerAnswer {
  int status = 200;
  HeaderList headers;  // Content-Length is added
  std::string body;
  // Held until Release(); a peer that is never released never answers.
  bool hold = false;
  // Sent this long after the request arrived (benchmarks of slow peers).
  std::chrono::milliseconds delay{0};
  // The connection is closed instead of answered.
  bool hangUp = false;
};

// JSON answer with the given status.
PeerAnswer JsonAnswer(int status, std::string body);

class HttpPeer {
 public:
  using Script = std::function<PeerAnswer(const PeerRequest&)>;
  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  explicit HttpPeer(Script script, std::optional<Tls> tls = std::nullopt);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" (https for a TLS peer).
  std::string URL() const;

  void SetScript(Script script);
  std::vector<PeerRequest> Requests() const;
  size_t Count() const;
  // Forgets the requests recorded so far (Count starts again at 0).
  void ClearRequests();
  // Blocks until at least n requests have arrived.
  void WaitForRequests(size_t n) const;
  // Sends every held answer, and answers held ones at once from now on.
  void Release();
  // Holds answers marked so again, as before the first Release.
  void HoldAgain();
  // Connections accepted so far.
  size_t Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Each request gets the next answer of the list; the last one repeats.
HttpPeer::Script Sequence(std::vector<PeerAnswer> answers);

// A self-signed certificate for 127.0.0.1 (and "localhost") with its key, as PEM files in a
// temporary folder that goes with the object.
class TestCert {
 public:
  TestCert();
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }
  HttpPeer::Tls Files() const { return {cert_, key_}; }

 private:
  std::string dir_, cert_, key_;
};

}  // namespace testsupport
