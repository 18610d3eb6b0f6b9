// A fresh, uniquely named database on the private test server for one test or suite, made from
// db/schema.sql (and db/seed.sql on request) and dropped again when the object goes.
// The server comes from TM_TEST_DB_HOST (default 127.0.0.1), TM_TEST_DB_PORT, TM_TEST_DB_USER and
// TM_TEST_DB_PASSWORD: an account that may create and drop databases (scripts/db.sh env prints them).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace testsupport {

class TestDb {
 public:
  // Fails with a message saying how to provide the server when TM_TEST_DB_PORT is unset.
  static errors::Result<std::unique_ptr<TestDb>> Create(bool withSeed = false);
  // Settings for the server itself, no database chosen.
  static errors::Result<sql::Options> ServerOptions();

  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  const std::string& Name() const { return name_; }
  // Settings that reach this database.
  const sql::Options& Options() const { return options_; }
  // A pool over Options(), made on first use and shared afterwards.
  std::shared_ptr<sql::Pool> Pool();

 private:
  TestDb(std::string name, sql::Options options, std::shared_ptr<sql::Pool> admin)
      : name_(std::move(name)), options_(std::move(options)), admin_(std::move(admin)) {}

  std::string name_;
  sql::Options options_;
  std::shared_ptr<sql::Pool> admin_;
  std::mutex mu_;
  std::shared_ptr<sql::Pool> pool_;
};

// The text of a file of the checkout, e.g. "db/schema.sql".
errors::Result<std::string> ReadSourceFile(const std::string& relativePath);

}  // namespace testsupport
