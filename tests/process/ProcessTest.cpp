// The built binary as a process: command line, exit statuses, start-up log lines (in both log
// formats), signals and the shutdown deadline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/Client.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/authService/Password.hpp"
#include "lib/http/RawClient.hpp"
#include "support/HttpPeer.hpp"
#include "support/Mailbox.hpp"
#include "support/ModelStandIn.hpp"
#include "support/TestDb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(TM_BINARY_DIR) + "/trellan-manager";

// Descriptor limits of a child from its start; an unset one stays as this process has it.
struct Limits {
  std::optional<rlim_t> nofileSoft;
  std::optional<rlim_t> nofileHard;
};

// A child process with captured standard output and standard error.
class Proc {
 public:
  Proc(std::vector<std::string> args, std::map<std::string, std::string> env, const fs::path& cwd,
       Limits limits = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that crashes or is killed takes its server with it (the destructor covers the rest);
      // the signal follows the forking thread, and every Proc is made on the test's own thread.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      if (limits.nofileSoft || limits.nofileHard) {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        if (limits.nofileHard) lim.rlim_max = *limits.nofileHard;
        if (limits.nofileSoft) lim.rlim_cur = *limits.nofileSoft;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
      }
      std::vector<std::string> envText;
      for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
      std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(kBinary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { drain(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, err_); });
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      Wait(10s);
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  // Exit status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        for (auto& t : readers_)
          if (t.joinable()) t.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void Signal(int sig) { kill(pid_, sig); }
  bool await(std::string (Proc::*read)(), const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if ((this->*read)().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Waits until standard error holds the text.
  bool AwaitErr(const std::string& text, std::chrono::seconds limit = 30s) { return await(&Proc::Err, text, limit); }
  // Waits until standard output holds the text (the reader thread may still be behind the server).
  bool AwaitOut(const std::string& text, std::chrono::seconds limit = 30s) { return await(&Proc::Out, text, limit); }

 private:
  void drain(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class Process : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = testsupport::TestDb::Create(true);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
  }
  static void TearDownTestSuite() { db_.reset(); }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tm-proc-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> dbEnv(uint16_t serverPort) const {
    const sql::Options& o = db_->Options();
    return {{"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"},
            {"DB_HOST", o.host},
            {"DB_PORT", std::to_string(o.port)},
            {"DB_USER", o.user},
            {"DB_PASSWORD", o.password},
            {"DB_NAME", o.database},
            {"SERVER_HOST", "127.0.0.1"},
            {"SERVER_PORT", std::to_string(serverPort)},
            // Tests running at once would each try the default address of the metrics listener.
            {"METRICS_ADDR", ""}};
  }
  static std::map<std::string, std::string> noDbEnv(uint16_t serverPort) {
    return {{"PATH", "/usr/bin:/bin"}, {"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"},
            {"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", std::to_string(serverPort)}, {"METRICS_ADDR", ""}};
  }
  static bool awaitHealth(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      try {
        testhttp::Client c("127.0.0.1", port);
        if (c.Get("/health").status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline int counter_ = 0;
  fs::path dir_;
};

const std::regex kDatePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(Process, VersionAfterTheDatabaseLine) {
  Proc p({"-version"}, noDbEnv(freePort()), dir_);
  ASSERT_EQ(p.Wait(30s), 0) << p.Err();
  std::string err = p.Err();
  size_t dbLine = err.find("ERROR ⚠️ No connection to database was possible to establish error=\"failed to connect to database: ");
  size_t version = err.find("Version: ");
  ASSERT_NE(dbLine, std::string::npos) << err;
  ASSERT_NE(version, std::string::npos) << err;
  EXPECT_LT(dbLine, version);
  EXPECT_NE(err.find("not possible to load env: "), std::string::npos) << err;  // no .env here
  // One logger entry: the date prefix on the first line only.
  std::string versionLine = err.substr(err.rfind('\n', version) + 1);
  EXPECT_TRUE(std::regex_search(versionLine, kDatePrefix)) << versionLine;
  EXPECT_NE(err.find("\nCommit: \nBuild Date: "), std::string::npos) << err;  // no repository here
  EXPECT_EQ(err.find("Starting server"), std::string::npos);
}

TEST_F(Process, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope\n"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"-h"}, 0, "  -version\n    \tShow version information\n"},
      {{"--help"}, 0, "Usage of "},
      {{"--version"}, 0, "Version: "},
  };
  for (const auto& c : cases) {
    Proc p(c.args, noDbEnv(freePort()), dir_);
    EXPECT_EQ(p.Wait(30s), c.status) << c.args[0];
    std::string err = p.Err();
    EXPECT_NE(err.find(c.text), std::string::npos) << c.args[0] << ": " << err;
    // Configuration and database come first.
    EXPECT_LT(err.find("No connection to database"), err.find(c.text)) << c.args[0];
  }
}

TEST_F(Process, ServesAndExitsCleanlyOnSigterm) {
  uint16_t port = freePort();
  // "-version=false" is a command line without options; what follows a non-option is ignored.
  Proc p({"-version=false", "serve", "-x"}, dbEnv(port), dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::string err = p.Err();
  for (std::string line : std::vector<std::string>{"✓ Database connection established successfully", "Translations loaded successfully on startup",
                           "Starting server on " + addr, "Swagger UI available at http://" + addr + "/swagger/index.html",
                           "OpenAPI JSON available at http://" + addr + "/openapi.json"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;

  testhttp::Client c("127.0.0.1", port);
  auto langs = c.Get("/api/v1/langs");
  EXPECT_EQ(langs.status, 200);
  EXPECT_TRUE(p.AwaitOut("/api/v1/langs"));  // request log on standard output

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  err = p.Err();
  EXPECT_LT(err.find("Shutting down server..."), err.find("Server exited cleanly")) << err;
}

TEST_F(Process, EmptySigningSecretIsWarnedOfOnce) {
  for (const char* secret : {"", "set"}) {
    uint16_t port = freePort();
    auto env = dbEnv(port);
    env["AUTH_JWT_SECRET"] = secret;
    Proc p({}, env, dir_);
    ASSERT_TRUE(awaitHealth(port)) << p.Err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0);
    std::string err = p.Err();
    size_t lines = 0;
    for (size_t at = err.find("AUTH_JWT_SECRET is empty"); at != std::string::npos;
         at = err.find("AUTH_JWT_SECRET is empty", at + 1))
      ++lines;
    EXPECT_EQ(lines, *secret ? 0u : 1u) << err;
    // Before the server starts.
    if (!*secret) {
      EXPECT_LT(err.find("Warning: AUTH_JWT_SECRET is empty"), err.find("Starting server")) << err;
    }
  }
}

// Two instances over one database share one outbox: mails queued through either, and mails
// that only their polls find, each go out exactly once.
TEST_F(Process, TwoInstancesSendEachMailOfTheOutboxOnce) {
  auto peers = testsupport::SmtpPeers::FromEnv();
  ASSERT_TRUE(peers.has_value()) << peers.error().Message();
  std::string tag = testsupport::UniqueAddress("two");
  std::vector<uint16_t> ports{freePort(), freePort()};
  std::vector<std::unique_ptr<Proc>> procs;
  for (uint16_t port : ports) {
    auto env = dbEnv(port);
    env.insert({{"AUTH_JWT_SECRET", "s"}, {"EMAIL_ENABLED", "true"}, {"EMAIL_SMTP_HOST", "127.0.0.1"},
                {"EMAIL_SMTP_PORT", std::to_string(peers->AuthPort)}, {"EMAIL_SMTP_USER", peers->User},
                {"EMAIL_SMTP_PASSWORD", peers->Password}, {"EMAIL_ADMIN", ""}, {"EMAIL_OUTBOX_POLL", "100ms"}});
    procs.push_back(std::make_unique<Proc>(std::vector<std::string>{}, env, dir_));
    ASSERT_TRUE(awaitHealth(port)) << procs.back()->Err();
  }
  // Mails no request woke anyone for, due at once for both instances' polls.
  constexpr int kRows = 40;
  std::vector<std::string> recipients;
  std::string values;
  for (int i = 0; i < kRows; ++i) {
    recipients.push_back("row" + std::to_string(i) + "-" + tag);
    values += std::string(i ? ", " : "") + "('verification', '" + recipients.back() +
              "', 'Queued', '<p>queued</p>', NOW(3), NOW(3) + INTERVAL 1 DAY, NOW(3))";
  }
  ASSERT_TRUE(db_->Pool()->Exec("INSERT INTO kelmo_mail_outbox (kind, recipient, subject, body, due_at, valid_until, "
                                "created_at) VALUES " + values));
  // And registrations through both, each waking its own instance's sender.
  constexpr int kRegistrations = 10;
  for (int i = 0; i < kRegistrations; ++i) {
    recipients.push_back("reg" + std::to_string(i) + "-" + tag);
    testhttp::Client c("127.0.0.1", ports[i % 2]);
    auto r = c.Do("POST", "/api/v1/public/auth/register", {{"Content-Type", "application/json"}},
                  R"({"first_name":"A","last_name":"B","email":")" + recipients.back() +
                      R"(","password":"Secret-Pass-1","confirm_password":"Secret-Pass-1"})");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  for (const std::string& to : recipients) EXPECT_EQ(peers->AwaitMailsTo("auth", to).size(), 1u) << to;
  auto unsent = [&] {
    auto r = db_->Pool()->QueryRow("SELECT COUNT(*) AS n FROM kelmo_mail_outbox WHERE recipient LIKE ? AND sent_at IS NULL",
                                   {"%-" + tag});
    return r ? sql::RowView(*r, 0).Int("n") : -1;
  };
  for (int i = 0; i < 500 && unsent() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(unsent(), 0);
  // Many polls later nothing went out a second time.
  std::this_thread::sleep_for(1s);
  for (const std::string& to : recipients) EXPECT_EQ(peers->MailsTo("auth", to).size(), 1u) << to;
  for (auto& p : procs) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(20s), 0) << p->Err();
  }
}

// The throttle's counts live in the database: guesses of one account spread over two instances
// (and over ever new client addresses) are refused all the same once they add up.
TEST_F(Process, TwoInstancesShareTheThrottleOfOneAccount) {
  std::string email = testsupport::UniqueAddress("two-throttle");
  std::string hash = authService::hashPassword("Secret-Pass-1").value();
  ASSERT_TRUE(db_->Pool()->Exec("INSERT INTO kelmo_customers (email, password, is_active, email_verified, created_at, "
                                "updated_at) VALUES (?, ?, 1, 1, NOW(), NOW())",
                                {email, hash}));
  std::vector<uint16_t> ports{freePort(), freePort()};
  std::vector<std::unique_ptr<Proc>> procs;
  for (uint16_t port : ports) {
    auto env = dbEnv(port);
    env.insert({{"AUTH_JWT_SECRET", "s"}, {"AUTH_JWT_EXPIRATION", "60"}, {"AUTH_REFRESH_EXPIRATION", "60"},
                {"TRUSTED_PROXIES", "127.0.0.1"}});
    procs.push_back(std::make_unique<Proc>(std::vector<std::string>{}, env, dir_));
    ASSERT_TRUE(awaitHealth(port)) << procs.back()->Err();
  }
  auto login = [&](size_t instance, const std::string& password) {
    testhttp::Client c("127.0.0.1", ports[instance % 2]);  // a new client address each time
    return c.Do("POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}},
                R"({"email":")" + email + R"(","password":")" + password + R"("})");
  };
  const uint64_t most = authService::PolicyOf(authService::Action::SignIn).account.most;
  for (uint64_t i = 0; i < most; ++i) EXPECT_EQ(login(i, "Wrong-Pass-99").status, 401) << i;
  for (size_t instance : {0, 1}) {
    auto r = login(instance, "Secret-Pass-1");
    EXPECT_EQ(r.status, 429) << instance << " " << r.body;
    EXPECT_FALSE(r.Header("Retry-After").empty());
  }
  for (auto& p : procs) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(20s), 0) << p->Err();
  }
}

TEST_F(Process, MailOverStartTlsTrustsTheCAFileOfSslCertFile) {
  auto peers = testsupport::SmtpPeers::FromEnv();
  ASSERT_TRUE(peers.has_value()) << peers.error().Message();
  // Without SSL_CERT_FILE the system store does not know the peer's certificate: no mail.
  for (bool trusted : {false, true}) {
    uint16_t port = freePort();
    auto env = dbEnv(port);
    env.insert({{"AUTH_JWT_SECRET", "s"}, {"EMAIL_ENABLED", "true"}, {"EMAIL_SMTP_HOST", "localhost"},
                {"EMAIL_SMTP_PORT", std::to_string(peers->TLSPort)}, {"EMAIL_SMTP_USER", peers->User},
                {"EMAIL_SMTP_PASSWORD", peers->Password}, {"APP_BASE_URL", "https://front.test"}});
    if (trusted) env["SSL_CERT_FILE"] = peers->CAFile;
    Proc p({}, env, dir_);
    ASSERT_TRUE(awaitHealth(port)) << p.Err();
    std::string email = testsupport::UniqueAddress(trusted ? "proc-tls" : "proc-untrusted");
    testhttp::Client c("127.0.0.1", port);
    auto r = c.Do("POST", "/api/v1/public/auth/register", {{"Content-Type", "application/json"}},
                  R"({"first_name":"A","last_name":"B","email":")" + email +
                      R"(","password":"Secret-Pass-1","confirm_password":"Secret-Pass-1"})");
    EXPECT_EQ(r.status, 201) << r.body;
    if (!trusted) {
      // The attempt fails on the certificate and the mail waits for its retry.
      std::string lastError;
      for (int i = 0; i < 500 && lastError.empty(); ++i) {
        auto row = db_->Pool()->Query("SELECT last_error AS v FROM kelmo_mail_outbox WHERE recipient = ?", {email});
        ASSERT_TRUE(row.has_value()) << row.error().Message();
        if (row->size() == 1) lastError = sql::RowView(*row, 0).Text("v");
        if (lastError.empty()) std::this_thread::sleep_for(20ms);
      }
      EXPECT_NE(lastError.find("certificate"), std::string::npos) << lastError;
    }
    auto mails = trusted ? peers->AwaitMailsTo("tls", email) : peers->MailsTo("tls", email);
    ASSERT_EQ(mails.size(), trusted ? 1u : 0u) << p.Err();
    if (trusted) {
      EXPECT_TRUE(mails[0].TLS);
      EXPECT_EQ(mails[0].Login, peers->User);
      EXPECT_NE(mails[0].Body().find("https://front.test/en/verify-email?token="), std::string::npos);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0);
    // Neither the password nor the credentials reach the log.
    EXPECT_EQ(p.Err().find("Secret-Pass-1"), std::string::npos);
    EXPECT_EQ(p.Out().find(peers->Password), std::string::npos);
  }
}

TEST_F(Process, StartsWithoutDatabaseAndRecoversWhenItAppears) {
  // A forwarder that is not listening yet stands for a database that is down.
  uint16_t dbPort = freePort();
  uint16_t port = freePort();
  auto env = dbEnv(port);
  env["DB_PORT"] = std::to_string(dbPort);
  Proc p({}, env, dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();
  EXPECT_NE(p.Err().find("Warning: Failed to load translations on startup: "), std::string::npos) << p.Err();
  testhttp::Client c("127.0.0.1", port);
  auto down = c.Get("/api/v1/langs");
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(down.body, R"({"message":"message_nok"})");

  // Bring the database up at that port: a plain TCP relay to the real server.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(dbPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(lfd, 16);
  std::atomic<bool> stop{false};
  std::vector<std::thread> relays;
  std::thread acceptor([&] {
    while (!stop) {
      pollfd pfd{lfd, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      int cfd = accept(lfd, nullptr, nullptr);
      if (cfd < 0) continue;
      int sfd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      s.sin_port = htons(static_cast<uint16_t>(db_->Options().port));
      inet_pton(AF_INET, "127.0.0.1", &s.sin_addr);
      if (connect(sfd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        close(cfd);
        close(sfd);
        continue;
      }
      relays.emplace_back([cfd, sfd, &stop] {
        pollfd fds[2] = {{cfd, POLLIN, 0}, {sfd, POLLIN, 0}};
        char buf[16384];
        while (!stop) {
          if (poll(fds, 2, 100) <= 0) continue;
          for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
              close(cfd);
              close(sfd);
              return;
            }
          }
        }
        close(cfd);
        close(sfd);
      });
    }
  });

  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {  // a new attempt at most once a second
    std::this_thread::sleep_for(100ms);
    status = c.Get("/api/v1/langs").status;
  }
  EXPECT_EQ(status, 200);
  // The store loaded itself on the way, without a reload: the texts are there, in the request's
  // language (the default, English).
  auto texts = c.Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_EQ(texts.status, 200) << texts.body;
  EXPECT_NE(texts.body.find(R"("message":"Translations loaded")"), std::string::npos) << texts.body;
  EXPECT_NE(p.Err().find("Translations loaded once the database was reached"), std::string::npos) << p.Err();
  EXPECT_EQ(c.Get("/api/v1/translations/reload").status, 200);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  stop = true;
  acceptor.join();
  for (auto& t : relays) t.join();
  close(lfd);
}

TEST_F(Process, MetricsListenOnTheirOwnAddressOrOnlyWarn) {
  uint16_t metricsPort = freePort();
  struct Case {
    std::string addr;
    std::string line;  // on standard error
    bool listens;
  } cases[] = {
      {fmt::format("127.0.0.1:{}", metricsPort),
       fmt::format("Metrics available at http://127.0.0.1:{0}/metrics, readiness at http://127.0.0.1:{0}/health/ready",
                   metricsPort),
       true},
      {"127.0.0.1", "Warning: metrics listener not started: METRICS_ADDR \"127.0.0.1\": not host:port", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    uint16_t port = freePort();
    auto env = dbEnv(port);
    env["METRICS_ADDR"] = c.addr;
    Proc p({}, env, dir_);
    ASSERT_TRUE(awaitHealth(port)) << p.Err();
    if (!c.line.empty()) {
      EXPECT_TRUE(p.AwaitErr(c.line, 10s)) << p.Err();
    }
    if (c.listens) {
      testhttp::Client m("127.0.0.1", metricsPort);
      auto scrape = m.Get("/metrics");
      EXPECT_EQ(scrape.status, 200);
      EXPECT_NE(scrape.body.find("trellan_build_info{"), std::string::npos);
      EXPECT_EQ(m.Get("/health/ready").status, 200);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err();
    EXPECT_EQ(p.Err().find("Metrics available") != std::string::npos, c.listens) << p.Err();
  }
}

TEST_F(Process, BindFailureEndsWithStatusOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, 1);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Proc p({}, noDbEnv(ntohs(a.sin_port)), dir_);
  EXPECT_EQ(p.Wait(30s), 1) << p.Err();
  std::string err = p.Err();
  size_t stopped = err.find("Server stopped: ");
  size_t failed = err.find("Failed to start server: ");
  EXPECT_NE(stopped, std::string::npos) << err;
  EXPECT_NE(failed, std::string::npos) << err;
  EXPECT_LT(stopped, failed);
  close(fd);
}

TEST_F(Process, RequestStillRunningAtTheDeadline) {
  uint16_t port = freePort();
  Proc p({}, dbEnv(port), dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();

  // A write lock on the languages table holds the language list's read (the language filter's
  // lookups give up at their own limit, the list waits on).
  sql::Options one = db_->Options();
  one.maxOpen = 1;
  one.maxIdle = 1;
  auto locker = sql::Pool::Create(one);
  ASSERT_TRUE(locker->Exec("LOCK TABLES kelmo_language WRITE").has_value());

  std::thread slow([port] {
    try {
      testhttp::Client c("127.0.0.1", port);
      c.Get("/api/v1/langs");
    } catch (const std::exception&) {
    }
  });
  // The signal comes once the request waits on the lock.
  auto waiting = [&] {
    auto r = locker->Query(
        "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%'");
    return r && sql::RowView(*r, 0).Int("n") > 0;
  };
  for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waiting());
  auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  int status = p.Wait(30s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 1) << p.Err();
  EXPECT_NE(p.Err().find("Shutdown error:context deadline exceeded"), std::string::npos) << p.Err();
  EXPECT_GE(took, 9s);
  locker->Exec("UNLOCK TABLES");
  slow.join();
}

// Registrations answer without waiting for a mail server that never greets; at SIGTERM the
// outbox's exchanges stuck on it are abandoned, their leases left to end, and the process ends
// cleanly within the deadline.
TEST_F(Process, SigtermWhileRegistrationsAreStuckOnASilentMailServer) {
  auto peers = testsupport::SmtpPeers::FromEnv();
  ASSERT_TRUE(peers.has_value()) << peers.error().Message();
  uint16_t port = freePort();
  auto env = dbEnv(port);
  env.insert({{"AUTH_JWT_SECRET", "s"}, {"EMAIL_ENABLED", "true"}, {"EMAIL_SMTP_HOST", "127.0.0.1"},
              {"EMAIL_SMTP_PORT", std::to_string(peers->SilentPort)}});
  Proc p({}, env, dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();
  constexpr int kStuck = 4;
  std::string tag = testsupport::UniqueAddress("proc-stuck");
  std::vector<int> statuses(kStuck, -1);
  std::vector<std::thread> clients;
  for (int i = 0; i < kStuck; ++i)
    clients.emplace_back([&, i] {
      try {
        testhttp::Client c("127.0.0.1", port);
        auto r = c.Do("POST", "/api/v1/public/auth/register", {{"Content-Type", "application/json"}},
                      R"({"first_name":"A","last_name":"B","email":")" + std::to_string(i) + tag +
                          R"(","password":"Secret-Pass-1","confirm_password":"Secret-Pass-1"})");
        statuses[i] = r.status;
      } catch (const std::exception&) {
      }
    });
  // Every registration has made its account and waits for the mail.
  auto made = [&] {
    auto r = db_->Pool()->QueryRow("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email LIKE ?", {"%" + tag});
    return r && sql::RowView(*r, 0).Int("n") == kStuck;
  };
  for (int i = 0; i < 1500 && !made(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(made());
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);
  // The sender holds leases on mails whose exchanges wait for the greeting.
  auto leased = [&] {
    auto r = db_->Pool()->QueryRow(
        "SELECT COUNT(*) AS n FROM kelmo_mail_outbox WHERE recipient LIKE ? AND lease_owner <> '' AND sent_at IS NULL",
        {"%" + tag});
    return r ? sql::RowView(*r, 0).Int("n") : 0;
  };
  for (int i = 0; i < 1500 && leased() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(leased(), 0);
  auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(11s), 0) << p.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 11s);
  std::string err = p.Err();
  EXPECT_EQ(err.find("Shutdown error"), std::string::npos) << err;
  EXPECT_NE(err.find("Server exited cleanly"), std::string::npos) << err;
  // Nothing was lost: every mail is still there for the next instance, none marked sent.
  auto r = db_->Pool()->QueryRow("SELECT COUNT(*) AS n FROM kelmo_mail_outbox WHERE recipient LIKE ? AND sent_at IS NULL",
                                 {"%" + tag});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(sql::RowView(*r, 0).Int("n"), kStuck);
}

// A MariaDB server of the test's own (scripts/db.sh in a folder of the test), so that the test may
// stop and resume it without disturbing the other tests' server.
class PrivateDb {
 public:
  explicit PrivateDb(const fs::path& dir) : dir_(dir), port_(freePort()) {
    std::random_device rd;
    password_ = fmt::format("{:08x}{:08x}", rd(), rd());
    started_ = run("start");
  }
  ~PrivateDb() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    run("stop");
  }
  // Started, its pid known (to be frozen and resumed).
  bool Ready() { return started_ && Pid() > 0; }
  const std::string& Output() const { return output_; }
  // The server's pid, 0 when its pid file cannot be read.
  pid_t Pid() {
    if (pid_ == 0) {
      std::ifstream in(dir_ / "mysqld.pid");
      in >> pid_;
    }
    return pid_;
  }
  std::map<std::string, std::string> Env() const {
    return {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(port_)}, {"DB_USER", "trellan"},
            {"DB_PASSWORD", password_}, {"DB_NAME", "trellan"}};
  }
  // env pointed at this database, with the statement limit dbTimeout.
  std::map<std::string, std::string> Over(std::map<std::string, std::string> env, const std::string& dbTimeout) const {
    for (auto& [k, v] : Env()) env[k] = v;
    env["DB_TIMEOUT"] = dbTimeout;
    return env;
  }

 private:
  bool run(const std::string& what) {
    std::string cmd = fmt::format(
        "cd '{}' && TM_DB_PORT={} TM_DB_DIR='{}' DB_PASSWORD={} TM_DB_LOAD_SEED=1 bash scripts/db.sh {} 2>&1",
        TM_SOURCE_DIR, port_, dir_.string(), password_, what);
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) output_.append(buf, n);
    return pclose(f) == 0;
  }
  fs::path dir_;
  uint16_t port_;
  std::string password_;
  std::string output_;
  bool started_ = false;
  pid_t pid_ = 0;
};

std::optional<testhttp::Response> ask(uint16_t port, const std::string& target) {
  testhttp::RawClient c(port);
  if (!c.Send(testhttp::RequestText("GET", target))) return std::nullopt;
  return c.Read();
}

// The database frozen (SIGSTOP: it still accepts TCP connections, it never answers): every request
// is answered within the database time limit, with the answer its route gives for a database
// failure, and all is well again once the server resumes. No timing is asserted: an answer that
// waited on the database without a limit would not come before the client's own read timeout.
TEST_F(Process, FrozenDatabaseStillLetsEveryRequestBeAnswered) {
  PrivateDb database(dir_ / "db");
  ASSERT_TRUE(database.Ready()) << database.Output();
  uint16_t port = freePort();
  Proc p({}, database.Over(noDbEnv(port), "2s"), dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();
  ASSERT_NE(p.Err().find("Translations loaded successfully on startup"), std::string::npos) << p.Err();
  {
    auto up = ask(port, "/api/v1/langs");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
  }

  ASSERT_EQ(kill(database.Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    bool done = false;
    void operator()() {
      if (!done) kill(pid, SIGCONT);
      done = true;
    }
    ~Resume() { (*this)(); }
  } resume{database.Pid()};

  // Several at once, each with a database wait of its own.
  constexpr int kClients = 8;
  std::vector<std::optional<testhttp::Response>> health(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { health[static_cast<size_t>(i)] = ask(port, "/health"); });
    for (auto& t : clients) t.join();
  }
  for (const auto& r : health) {
    ASSERT_TRUE(r) << "no answer while the database is frozen\n" << p.Err();
    EXPECT_EQ(r->status, 200);  // the language choice fails quietly; /health itself needs no database
    EXPECT_NE(r->body.find(R"("status":"ok")"), std::string::npos) << r->body;
  }
  struct Case {
    std::string target;
    int status;
    std::string body;
  } down[] = {
      {"/api/v1/langs", 400, R"({"message":"message_nok"})"},
      {"/api/v1/translations/reload", 500, R"({"message":"langs_not_loaded"})"},
  };
  for (const auto& c : down) {
    auto r = ask(port, c.target);
    ASSERT_TRUE(r) << c.target << ": no answer while the database is frozen";
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  EXPECT_TRUE(p.AwaitOut("sql: database did not answer within 2s")) << p.Out();

  resume();
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {  // a new attempt at most once a second
    std::this_thread::sleep_for(100ms);
    auto r = ask(port, "/api/v1/langs");
    status = r ? r->status : 0;
  }
  EXPECT_EQ(status, 200);
  for (const std::string target : {"/health", "/api/v1/translations/reload", "/api/v1/translations"}) {
    auto r = ask(port, target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
}

// The database frozen with a statement limit longer than the client waits: /health still answers
// at once (the request-language lookups give up at their own limit), whatever language hints a
// request carries, and as it does normally.
TEST_F(Process, FrozenDatabaseLeavesHealthAnsweredBeforeTheStatementLimit) {
  // A statement limit past the client's read timeout: an answer that waited for a statement would
  // never arrive.
  PrivateDb database(dir_ / "db");
  ASSERT_TRUE(database.Ready()) << database.Output();
  uint16_t port = freePort();
  Proc p({}, database.Over(noDbEnv(port), fmt::format("{}s", 3 * testhttp::RawClient::kReadTimeoutSeconds)), dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();
  auto normal = ask(port, "/health");
  ASSERT_TRUE(normal);

  ASSERT_EQ(kill(database.Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{database.Pid()};

  // Every source of the language looked up: the query, the cookie, the header, the default.
  const std::string hinted =
      testhttp::RequestText("GET", "/health?lang_id=2", "Cookie: lang_id=2\r\nAccept-Language: pl-PL\r\n");
  constexpr int kClients = 8;
  std::vector<std::optional<testhttp::Response>> answers(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] {
        testhttp::RawClient c(port);
        if (c.Send(i % 2 == 0 ? testhttp::RequestText("GET", "/health") : hinted))
          answers[static_cast<size_t>(i)] = c.Read();
      });
    for (auto& t : clients) t.join();
  }
  for (int i = 0; i < kClients; ++i) {
    const auto& r = answers[static_cast<size_t>(i)];
    ASSERT_TRUE(r) << i << ": no answer while the database is frozen\n" << p.Err();
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, normal->body) << i;
  }
  // Reads still waiting on the frozen server hold no shutdown.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Err();
}

// Started with few descriptors, the server still answers a new client while more connections
// that send nothing are open than the limit it was given.
TEST_F(Process, IdleConnectionsBeyondTheDescriptorLimitLeaveNewClientsAnswered) {
  constexpr rlim_t kSoftLimit = 256;
  constexpr int kIdle = 300;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, static_cast<rlim_t>(kIdle + 64)) << "the test itself needs the descriptors";
  struct Case {
    const char* name;
    Limits limits;
  } cases[] = {
      {"soft limit below the hard one", {kSoftLimit, std::nullopt}},
      {"hard limit as low", {kSoftLimit, kSoftLimit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = freePort();
    Proc p({}, dbEnv(port), dir_, c.limits);
    ASSERT_TRUE(awaitHealth(port)) << p.Err();
    std::vector<std::unique_ptr<testhttp::RawClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<testhttp::RawClient>(port));
      ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    auto r = ask(port, "/health");
    ASSERT_TRUE(r) << "a new client waits in vain behind the idle ones\n" << p.Err().substr(0, 4000);
    EXPECT_EQ(r->status, 200);
    idle.clear();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err().substr(0, 4000);
  }
}

}  // namespace

namespace {

// The text of one interface message as an instance serves it.
std::string servedText(uint16_t port, const std::string& key) {
  try {
    testhttp::Client c("127.0.0.1", port);
    auto r = c.Get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
    if (r.status != 200) return "status " + std::to_string(r.status);
    std::string marker = "\"" + key + "\":\"";
    size_t at = r.body.find(marker);
    if (at == std::string::npos) return "no " + key;
    at += marker.size();
    return r.body.substr(at, r.body.find('"', at) - at);
  } catch (const std::exception& e) {
    return e.what();
  }
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(Process, InstancesWithARefreshIntervalPickUpChangedTexts) {
  // A database of its own: the texts are changed here.
  auto db = testsupport::TestDb::Create(true);
  ASSERT_TRUE(db) << db.error().Message();
  auto env = dbEnv(0);
  env["DB_NAME"] = (*db)->Name();
  struct Instance {
    uint16_t port;
    std::unique_ptr<Proc> proc;
  };
  std::vector<Instance> instances;
  for (const char* refresh : {"1s", "1s", ""}) {  // the last one keeps the default: never
    uint16_t port = freePort();
    env["SERVER_PORT"] = std::to_string(port);
    if (*refresh) env["TRANSLATIONS_REFRESH"] = refresh;
    else env.erase("TRANSLATIONS_REFRESH");
    instances.push_back({port, std::make_unique<Proc>(std::vector<std::string>{}, env, dir_)});
  }
  for (auto& i : instances) {
    ASSERT_TRUE(awaitHealth(i.port)) << i.proc->Err();
    ASSERT_EQ(servedText(i.port, "translations_loaded"), "Translations loaded");
  }

  auto changed = (*db)->Pool()->Exec(
      "UPDATE kelmo_translations t JOIN kelmo_components c ON c.id = t.component_id SET t.data = ? "
      "WHERE c.name = 'be' AND t.lang_id = 1 AND t.`key` = 'translations_loaded'",
      {std::string("Texts are in")});
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_EQ(changed->affectedRows, 1u);
  // No reload is asked for: the two with an interval find the change themselves.
  for (size_t k = 0; k < 2; ++k) {
    auto& i = instances[k];
    for (int n = 0; n < 1000 && servedText(i.port, "translations_loaded") != "Texts are in"; ++n)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(servedText(i.port, "translations_loaded"), "Texts are in") << i.proc->Err();
    EXPECT_TRUE(i.proc->AwaitErr("Translations reloaded: the database changed"));
  }
  EXPECT_EQ(servedText(instances[2].port, "translations_loaded"), "Translations loaded");

  // An unchanged database is not reloaded again: two more looks of each find the same.
  std::this_thread::sleep_for(2500ms);
  for (size_t k = 0; k < 2; ++k)
    EXPECT_EQ(occurrences(instances[k].proc->Err(), "Translations reloaded"), 1u) << instances[k].proc->Err();
  for (auto& i : instances) {
    i.proc->Signal(SIGTERM);
    EXPECT_EQ(i.proc->Wait(20s), 0) << i.proc->Err();
  }
}

TEST_F(Process, RequestLogNamesTheClientBehindATrustedProxy) {
  for (const char* trusted : {"127.0.0.1, not-an-address", ""}) {
    uint16_t port = freePort();
    auto env = dbEnv(port);
    env["TRUSTED_PROXIES"] = trusted;
    Proc p({}, env, dir_);
    ASSERT_TRUE(awaitHealth(port)) << p.Err();
    testhttp::Client c("127.0.0.1", port);
    EXPECT_EQ(c.Get("/api/v1/langs?hop=1", {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7"}}).status, 200);
    ASSERT_TRUE(p.AwaitOut("/api/v1/langs")) << p.Out();
    std::string log = p.Out();
    if (*trusted) {
      EXPECT_NE(log.find(" 198.51.100.7 | GET"), std::string::npos) << log;
      EXPECT_NE(p.Err().find("Warning: TRUSTED_PROXIES: not an address or range: \"not-an-address\" (left out)"),
                std::string::npos)
          << p.Err();
    } else {
      EXPECT_NE(log.find(" 127.0.0.1 | GET"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("6.6.6.6"), std::string::npos) << log;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0) << p.Err();
  }
}

namespace {

// What AddressSanitizer says once in the debug build, whatever the log format.
const std::regex kSanitizerNote(
    R"(^==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext functions and may produce false positives in some cases!$)");

// Every line of a stream as a JSON object; a line that is not one fails the test.
std::vector<boost::json::object> jsonLines(const std::string& text, const char* stream) {
  std::vector<boost::json::object> out;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    std::string line = text.substr(start, end - start);
    if (std::regex_match(line, kSanitizerNote)) continue;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << stream << " line is not JSON: " << line;
    if (ec || !v.is_object()) continue;
    const boost::json::object& e = v.as_object();
    for (const char* key : {"time", "level", "msg"})
      EXPECT_TRUE(e.contains(key) && e.at(key).is_string()) << stream << ": no " << key << " in " << line;
    out.push_back(e);
  }
  EXPECT_EQ(start, text.size()) << stream << " ends inside a line";
  return out;
}

const boost::json::object* findEntry(const std::vector<boost::json::object>& entries, std::string_view key,
                                     std::string_view value) {
  for (const auto& e : entries)
    if (e.contains(key) && e.at(key).is_string() && e.at(key).as_string() == value) return &e;
  return nullptr;
}

}  // namespace

TEST_F(Process, JsonLogFormatWritesOneObjectPerLineOnBothStreams) {
  uint16_t port = freePort();
  auto env = dbEnv(port);
  env["LOG_FORMAT"] = "json";
  env["AUTH_JWT_SECRET"] = "";
  env["TRUSTED_PROXIES"] = "127.0.0.1, not-an-address";
  Proc p({}, env, dir_);
  ASSERT_TRUE(awaitHealth(port)) << p.Err();
  testhttp::Client c("127.0.0.1", port);
  c.SetForwardedFor("");  // the bare peer, trusted, with no header: the peer is the client
  // A decoded path with a line feed, a quote, a control, invalid UTF-8 and a line separator.
  c.Get("/api/v1/langs/a%0A%22%7D%0A%7B%22level%22:%22x%1B%FF%E2%80%A8");
  EXPECT_EQ(c.Get("/api/v1/langs", {{"X-Forwarded-For", "198.51.100.7"}}).status, 200);
  // Unknown address: a lookup without a row, one failed-statement entry; the password nowhere.
  auto login = c.Do("POST", "/api/v1/public/auth/login", {{"Content-Type", "application/json"}},
                    R"({"email":"nobody@example.test","password":"Secret-Pass-1"})");
  EXPECT_NE(login.status, 200);
  ASSERT_TRUE(p.AwaitOut("statement failed")) << p.Out();
  ASSERT_TRUE(p.AwaitOut("/api/v1/public/auth/login")) << p.Out();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(20s), 0) << p.Err();

  std::string out = p.Out(), err = p.Err();
  auto outEntries = jsonLines(out, "stdout");
  auto errEntries = jsonLines(err, "stderr");
  EXPECT_EQ(out.find("Secret-Pass-1"), std::string::npos) << out;
  EXPECT_EQ(err.find("Secret-Pass-1"), std::string::npos) << err;

  const auto* hostile = findEntry(outEntries, "path", "/api/v1/langs/a\n\"}\n{\"level\":\"x\x1b\xEF\xBF\xBD\xE2\x80\xA8");
  ASSERT_NE(hostile, nullptr) << out;
  EXPECT_EQ(hostile->at("msg"), "request");
  EXPECT_EQ(hostile->at("method"), "GET");
  EXPECT_EQ(hostile->at("ip"), "127.0.0.1");
  EXPECT_TRUE(hostile->at("status").is_int64());
  EXPECT_TRUE(hostile->at("latency_ms").is_double());
  const auto* proxied = findEntry(outEntries, "path", "/api/v1/langs");
  ASSERT_NE(proxied, nullptr) << out;
  EXPECT_EQ(proxied->at("status"), 200);
  EXPECT_EQ(proxied->at("ip"), "198.51.100.7");
  EXPECT_EQ(proxied->at("error"), "");
  const auto* statement = findEntry(outEntries, "msg", "statement failed");
  ASSERT_NE(statement, nullptr) << out;
  EXPECT_EQ(statement->at("level"), "error");
  EXPECT_EQ(statement->at("error"), "record not found");
  EXPECT_NE(std::string(statement->at("statement").as_string()).find("?"), std::string::npos) << out;

  for (const char* msg : {"Warning: AUTH_JWT_SECRET is empty: no access token will be issued or accepted",
                          "Warning: TRUSTED_PROXIES: not an address or range: \"not-an-address\" (left out)",
                          "Translations loaded successfully on startup", "Server exited cleanly"})
    EXPECT_NE(findEntry(errEntries, "msg", msg), nullptr) << msg << "\n" << err;

  // -version is an entry of the standard logger too; an unknown format is warned of and ignored.
  {
    auto versionEnv = noDbEnv(freePort());
    versionEnv["LOG_FORMAT"] = "json";
    Proc v({"-version"}, versionEnv, dir_);
    ASSERT_EQ(v.Wait(30s), 0) << v.Err();
    auto entries = jsonLines(v.Err(), "stderr");
    const auto* dbLine = findEntry(entries, "msg", "⚠️ No connection to database was possible to establish");
    ASSERT_NE(dbLine, nullptr) << v.Err();
    EXPECT_EQ(dbLine->at("level"), "error");
    EXPECT_TRUE(dbLine->at("error").as_string().starts_with("failed to connect to database: ")) << v.Err();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().at("msg").as_string().starts_with("Version: ")) << v.Err();
  }
  {
    uint16_t textPort = freePort();
    auto textEnv = dbEnv(textPort);
    textEnv["LOG_FORMAT"] = "yaml";
    Proc t({}, textEnv, dir_);
    ASSERT_TRUE(awaitHealth(textPort)) << t.Err();
    ASSERT_TRUE(t.AwaitOut(" | GET     | /health")) << t.Out();
    t.Signal(SIGTERM);
    EXPECT_EQ(t.Wait(20s), 0);
    std::string firstLine = t.Err().substr(0, t.Err().find('\n'));
    EXPECT_TRUE(std::regex_search(firstLine, kDatePrefix)) << firstLine;
    EXPECT_NE(firstLine.find("Warning: LOG_FORMAT \"yaml\" is neither \"text\" nor \"json\": writing text"),
              std::string::npos)
        << t.Err();
  }
}

// ---- translation jobs over instances ----

namespace {

int64_t countOf(sql::Pool& db, const std::string& query) {
  auto r = db.QueryRow(query);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? sql::RowView(*r, 0).Int("n") : -1;
}

bool awaitCount(sql::Pool& db, const std::string& query, int64_t want, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (countOf(db, query) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

TEST_F(Process, ItemsOfAKilledInstanceAreTakenAgainByAnotherOnceTheirLeasesEnd) {
  auto db = testsupport::TestDb::Create(true);
  ASSERT_TRUE(db) << db.error().Message();
  sql::Pool& pool = *(*db)->Pool();
  // The first instance's calls are never answered: it is killed with them in flight.
  testsupport::HttpPeer model([](const testsupport::PeerRequest& r) {
    testsupport::PeerAnswer a = testsupport::TranslatedAnswer(r);
    a.hold = true;
    return a;
  });
  auto job = pool.Exec(
      "INSERT INTO kelmo_translation_jobs (customer_id, shop_id, from_lang_id, to_lang_ids, filter, created_at, "
      "updated_at) VALUES (1, 1, 1, '2', '', NOW(3), NOW(3))");
  ASSERT_TRUE(job) << job.error().Message();
  for (int p = 1; p <= 9; ++p) {
    ASSERT_TRUE(pool.Exec("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, "
                          "link_rewrite, meta_description, meta_keywords, meta_title, name, available_now, "
                          "available_later, delivery_in_stock, delivery_out_stock, `usage`) "
                          "VALUES (?, 1, 1, '', '', '', '', '', '', ?, '', '', '', '', '')",
                          {int64_t{p}, "Product " + std::to_string(p)}));
    ASSERT_TRUE(pool.Exec("INSERT INTO kelmo_translation_job_items (job_id, product_id, to_lang_id, state, created_at, "
                          "updated_at) VALUES (?, ?, 2, 'queued', NOW(3), NOW(3))",
                          {job->lastInsertId, int64_t{p}}));
  }
  auto env = dbEnv(freePort());
  env["DB_NAME"] = (*db)->Name();
  env["OPENAI_API_KEY"] = "sk-process-key";
  env["OPENAI_BASE_URL"] = model.URL() + "/v1";
  env["TRANSLATION_JOBS_IN_FLIGHT"] = "3";
  env["TRANSLATION_JOBS_POLL"] = "100ms";
  {
    Proc first({}, env, dir_);
    auto end = std::chrono::steady_clock::now() + 30s;
    while (model.Count() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(model.Count(), 3u) << first.Err();
    // Three calls in flight, three more items taken and waiting for their turn (twice as many
    // workers as calls).
    ASSERT_TRUE(awaitCount(pool, "SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE state = 'running'", 6,
                           30s));
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(10s), 128 + SIGKILL);
  }
  // Its items stay leased to it until their leases end; here they have ended.
  EXPECT_EQ(countOf(pool, "SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE state = 'running' "
                          "AND lease_owner <> ''"),
            6);
  ASSERT_TRUE(pool.Exec("UPDATE kelmo_translation_job_items SET lease_until = NOW(3) - INTERVAL 1 SECOND "
                        "WHERE state = 'running'"));
  model.SetScript([](const testsupport::PeerRequest& r) { return testsupport::TranslatedAnswer(r); });
  model.Release();

  env["SERVER_PORT"] = std::to_string(freePort());
  Proc second({}, env, dir_);
  EXPECT_TRUE(awaitCount(pool, "SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE state = 'done'", 9, 30s))
      << second.Err();
  // Nothing lost, nothing done twice: one draft per item, each item taken again once at most.
  EXPECT_EQ(countOf(pool, "SELECT COUNT(*) AS n FROM kelmo_translation_drafts"), 9);
  EXPECT_EQ(countOf(pool, "SELECT COUNT(DISTINCT product_id) AS n FROM kelmo_translation_drafts"), 9);
  EXPECT_EQ(countOf(pool, "SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE attempts = 2"), 6);
  EXPECT_EQ(countOf(pool, "SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE attempts = 1"), 3);
  EXPECT_EQ(model.Count(), 12u);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(15s), 0) << second.Err();
}
