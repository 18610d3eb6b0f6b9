// Test databases on the private MariaDB server.
#include "support/TestDb.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifndef TM_SOURCE_DIR
#error "TM_SOURCE_DIR must name the checkout"
#endif

namespace testsupport {

namespace {

// Creates a throwaway database per TestDb and drops it in the destructor. The server settings come
// from the environment; one administrative pool, shared by the process, issues CREATE and DROP,
// while the scripts and the test itself run over pools that name the new database. Create() builds
// the object right after CREATE DATABASE succeeds, so each later failure cleans up through the
// destructor.
constexpr std::string_view kDefaultHost = "127.0.0.1";

// The fallback applies only to an unset variable; one that is set but empty stays empty.
std::string env(const char* name, std::string_view fallback = {}) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

// The counter separates names within a process, the process id those of parallel runs, and the
// random part guards against a leftover database from an earlier process with the same id, as in
// tm_t_4711_1_0a1b2c3d.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return fmt::format("tm_t_{}_{}_{:08x}", ::getpid(), ++counter, salt ^ static_cast<unsigned>(std::random_device{}()));
}

// One administrative pool for the process: creating and dropping databases.
errors::Result<std::shared_ptr<sql::Pool>> adminPool() {
  static std::mutex mu;
  static std::shared_ptr<sql::Pool> pool;
  std::lock_guard lk(mu);
  if (pool) return pool;
  auto opts = TestDb::ServerOptions();
  // A failure leaves pool null, so the next call tries again.
  if (!opts) return errors::Fail(opts.error());
  opts->maxIdle = 1;
  pool = sql::Pool::Create(*opts);
  return pool;
}

}  // namespace

errors::Result<std::string> ReadSourceFile(const std::string& relativePath) {
  std::string path = std::string(TM_SOURCE_DIR) + "/" + relativePath;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::Errorf("cannot read {} of the checkout", relativePath));
  std::ostringstream text;
  // An empty file sets failbit on text here, but str() still returns an empty string.
  text << in.rdbuf();
  return text.str();
}

errors::Result<sql::Options> TestDb::ServerOptions() {
  std::string port = env("TM_TEST_DB_PORT");
  if (port.empty())
    return errors::Fail(
        errors::New("TM_TEST_DB_PORT is not set: these tests need the private MariaDB server. Run them through "
                    "scripts/test.sh, or start the server with scripts/db.sh start and eval \"$(scripts/db.sh env)\""));
  sql::Options o;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
  // from_chars() stops at the first non-digit: "33a" would give 33, and only the comparison with
  // the end rejects it.
  if (ec != std::errc() || end != port.data() + port.size())
    return errors::Fail(errors::Errorf("TM_TEST_DB_PORT is not a number: {}", port));
  o.host = env("TM_TEST_DB_HOST", kDefaultHost);
  o.user = env("TM_TEST_DB_USER");
  o.password = env("TM_TEST_DB_PASSWORD");
  return o;
}

errors::Result<std::unique_ptr<TestDb>> TestDb::Create(bool withSeed) {
  auto admin = adminPool();
  if (!admin) return errors::Fail(admin.error());
  auto opts = ServerOptions();
  if (!opts) return errors::Fail(opts.error());

  std::string name = uniqueName();
  auto created =
      (*admin)->Exec(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name));
  if (!created) return errors::Fail(errors::Errorf("creating test database {}: {}", name, created.error()));
  opts->database = name;
  // From here on the destructor drops the database, also when loading fails.
  std::unique_ptr<TestDb> db(new TestDb(name, *opts, *admin));

  // The schema comes first because the files run in this order and the seed needs its tables.
  std::vector<std::string> files{"db/schema.sql"};
  if (withSeed) files.emplace_back("db/seed.sql");
  auto loader = sql::Pool::Create(db->options_);
  for (const std::string& file : files) {
    auto text = ReadSourceFile(file);
    if (!text) return errors::Fail(text.error());
    if (errors::Error err = loader->ExecScript(*text))
      return errors::Fail(errors::Errorf("loading {} into {}: {}", file, name, err));
  }
  return db;
}

TestDb::~TestDb() {
  {
    std::lock_guard lk(mu_);
    // Gives up this object's share of the pool before the DROP; a caller that kept a pointer from
    // Pool() still keeps that pool alive.
    pool_.reset();
  }
  // Runs on the administrative pool, which has no database chosen. IF EXISTS lets a test drop its
  // database itself, and a failure is only printed since a destructor cannot return it.
  auto dropped = admin_->Exec(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
  if (!dropped) fmt::print(stderr, "dropping test database {}: {}\n", name_, dropped.error());
}

std::shared_ptr<sql::Pool> TestDb::Pool() {
  // The lock makes threads that ask for the pool at the same time get the same one.
  std::lock_guard lk(mu_);
  if (!pool_) pool_ = sql::Pool::Create(options_);
  return pool_;
}

}  // namespace testsupport
