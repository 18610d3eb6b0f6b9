// A tap for TcpForwarder that knows enough of the MySQL protocol to answer chosen commands with an
// error packet in the server's place, as a Galera node that is not ready (1047) or a certification
// conflict (1213) would: the handshake passes untouched, and each command whose packet holds the
// marker text is answered with the error, never reaching the server, while answers remain. With
// no answers it only counts the commands that hold the marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/TcpForwarder.hpp"

namespace testsupport {

struct MysqlError {
  uint16_t code;
  std::string sqlState;  // five characters
  std::string message;
};
// Galera's answers, as a node gives them.
MysqlError NodeNotReady();     // 1047
MysqlError DeadlockFound();    // 1213

namespace detail {
struct MysqlFaultState {
  std::string marker;
  MysqlError error;
  std::atomic<int> left;
  std::atomic<int> answered{0};
  std::atomic<int> seen{0};
};
}  // namespace detail

class MysqlFault {
 public:
  // times: commands answered with the error in all, over every connection of the forwarder.
  MysqlFault(std::string marker, MysqlError error, int times = 1);

  // For TcpForwarder::SetTap.
  std::function<std::unique_ptr<Tap>()> Taps() const;
  // Commands answered with the error so far.
  int Answered() const { return state_->answered.load(); }
  // Commands holding the marker so far, answered or passed on. A prepared statement's text goes
  // with its preparation only, so a pool that keeps connections shows a statement's first run.
  int Seen() const { return state_->seen.load(); }

 private:
  std::shared_ptr<detail::MysqlFaultState> state_;
};

// A tap that only counts the statements the clients run (by text or prepared), over every
// connection of the forwarder: the database's own view of how many statements there were.
class MysqlStatementCount {
 public:
  std::function<std::unique_ptr<Tap>()> Taps() const;
  uint64_t Statements() const { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> count_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace testsupport
