// File bodies over real sockets: a client that does not read parks on its socket instead of
// holding the I/O thread, a download keeps the file it started with, and a client gone or a file
// cut short mid-body ends that connection only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "RawClient.hpp"
#include "http/Server.hpp"

namespace {

namespace fs = std::filesystem;
using testhttp::RawClient;
using testhttp::RequestText;

// Larger than what the socket buffers of both sides hold, so that a client that does not read
// leaves the server with most of the body still to send.
constexpr size_t kBigSize = 48 * 1024 * 1024;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class ServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tm_http_files_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    big_.resize(kBigSize);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    writeFile(dir_ / "big.bin", big_);
    writeFile(dir_ / "small.txt", "small");
    app_.Static("/", dir_.string());
    // One I/O thread: whatever holds it holds every connection.
    server_ = std::make_unique<http::Server>(app_, http::ServerOptions{.ioThreads = 1});
    ASSERT_FALSE(server_->Bind("127.0.0.1", 0));
    port_ = server_->Port();
    serve_ = std::thread([this] { serveErr_ = server_->Serve(); });
  }
  void TearDown() override {
    EXPECT_FALSE(server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    serve_.join();
    EXPECT_FALSE(serveErr_) << serveErr_.Message();
    server_.reset();
    fs::remove_all(dir_);
  }

  void expectSmallServed() {
    RawClient other(port_);
    ASSERT_TRUE(other.Send(RequestText("GET", "/small.txt")));
    auto r = other.Read();
    ASSERT_TRUE(r) << "the server no longer answers";
    EXPECT_EQ(r->body, "small");
  }

  fs::path dir_;
  std::string big_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread serve_;
  http::Error serveErr_;
};

TEST_F(ServerFiles, ClientThatDoesNotReadHoldsNoThread) {
  RawClient slow(port_);
  ASSERT_TRUE(slow.Send(RequestText("GET", "/big.bin")));
  ASSERT_TRUE(slow.Buffer(1));  // its answer has begun
  expectSmallServed();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == big_) << "the body differs from the file";
}

TEST_F(ServerFiles, DownloadKeepsTheFileItStartedWith) {
  RawClient first(port_);
  ASSERT_TRUE(first.Send(RequestText("GET", "/big.bin")));
  ASSERT_TRUE(first.Buffer(64 * 1024));
  // Replaced meanwhile, as a deployment does: the next request gets the new file.
  writeFile(dir_ / "big.next", "new");
  fs::rename(dir_ / "big.next", dir_ / "big.bin");
  RawClient second(port_);
  ASSERT_TRUE(second.Send(RequestText("GET", "/big.bin")));
  auto now = second.Read();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "new");
  auto old = first.Read();
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->body == big_) << "the first download did not keep the old file";
}

TEST_F(ServerFiles, ClientGoneMidBodyEndsOnlyItsConnection) {
  for (int i = 0; i < 3; ++i) {
    RawClient gone(port_);
    ASSERT_TRUE(gone.Send(RequestText("GET", "/big.bin")));
    ASSERT_TRUE(gone.Buffer(64 * 1024));
    gone.Reset();
  }
  expectSmallServed();
}

TEST_F(ServerFiles, FileCutShortMidBodyClosesTheConnection) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send(RequestText("GET", "/big.bin")));
  ASSERT_TRUE(client.Buffer(64 * 1024));
  fs::resize_file(dir_ / "big.bin", 1024 * 1024);
  // The promised length can no longer be sent: the connection ends short of it, and does not hang.
  auto got = client.ReadUntilClosed();
  ASSERT_TRUE(got) << "the connection neither ended nor went on";
  EXPECT_LT(got->size(), kBigSize);
  expectSmallServed();
}

}  // namespace
