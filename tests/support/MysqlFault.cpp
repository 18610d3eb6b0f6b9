// Packets of the client cut out of the stream (3-byte length, sequence number, payload); a command
// is a packet with sequence number 0, its answer has number 1.
#include "support/MysqlFault.hpp"

namespace testsupport {

namespace {

constexpr size_t kHeader = 4;

// Payload: 0xff, the code with its low byte first, "#", the five-character state, then the
// message. Code 1213 is 0x04bd and goes out as bd 04. The header's length counts the payload only:
// NodeNotReady's 3 + 1 + 5 + 51 = 60 bytes give 3c 00 00.
std::string errorPacket(const MysqlError& e) {
  std::string payload;
  payload.push_back(static_cast<char>(0xff));
  payload.push_back(static_cast<char>(e.code & 0xff));
  payload.push_back(static_cast<char>(e.code >> 8));
  payload += '#' + e.sqlState + e.message;
  std::string packet;
  packet.push_back(static_cast<char>(payload.size() & 0xff));
  packet.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  packet.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  // The client sent its command as number 0 and expects the reply to carry the next one.
  packet.push_back(1);
  return packet + payload;
}

using State = detail::MysqlFaultState;

// Hands each whole packet of the client's stream to onPacket (with whether it is a command) and
// keeps a partial one for the next chunk.
class PacketTap : public Tap {
 public:
  // A chunk may end inside a packet or hold several, so the loop runs until the rest is
  // incomplete. With header 05 00 00 00 it waits for 9 bytes in all. Since pending_ belongs to one
  // stream, a tap must not be shared between connections.
  void FromClient(std::string_view bytes, std::string& toTarget, std::string& toClient) override {
    pending_.append(bytes);
    while (pending_.size() >= kHeader) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
      size_t length = p[0] | (p[1] << 8) | (p[2] << 16);
      if (pending_.size() < kHeader + length) break;
      std::string_view packet(pending_.data(), kHeader + length);
      // The view points into pending_, so onPacket has to copy what it keeps before the erase
      // below.
      onPacket(packet, p[3] == 0, toTarget, toClient);
      pending_.erase(0, packet.size());
    }
  }

 protected:
  virtual void onPacket(std::string_view packet, bool command, std::string& toTarget, std::string& toClient) = 0;

 private:
  std::string pending_;
};

class FaultTap : public PacketTap {
 public:
  explicit FaultTap(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  void onPacket(std::string_view packet, bool command, std::string& toTarget, std::string& toClient) override {
    bool marked = command && packet.substr(kHeader).find(state_->marker) != std::string_view::npos;
    if (marked) state_->seen++;
    // The order matters: take() runs only for marked commands, so others use up no answers. A
    // command answered here is not forwarded, or the client would get two replies.
    if (marked && take()) {
      toClient += errorPacket(state_->error);
    } else {
      toTarget.append(packet);
    }
  }

  bool take() {
    // fetch_sub returns the value before the subtraction, so with one answer left the first caller
    // sees 1 and takes it and the next sees 0. Being one atomic step, it keeps two connections
    // from both taking the last.
    if (state_->left.fetch_sub(1) <= 0) return false;
    state_->answered++;
    return true;
  }

  std::shared_ptr<State> state_;
};

// COM_QUERY and COM_STMT_EXECUTE: a statement run, by text or prepared.
constexpr unsigned char kComQuery = 0x03;
constexpr unsigned char kComStmtExecute = 0x17;

class CountTap : public PacketTap {
 public:
  explicit CountTap(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {}

 private:
  void onPacket(std::string_view packet, bool command, std::string& toTarget, std::string&) override {
    // The size check keeps an empty payload from being read for its command byte.
    if (command && packet.size() > kHeader) {
      auto kind = static_cast<unsigned char>(packet[kHeader]);
      if (kind == kComQuery || kind == kComStmtExecute) ++*count_;
    }
    toTarget.append(packet);
  }

  std::shared_ptr<std::atomic<uint64_t>> count_;
};

}  // namespace

std::function<std::unique_ptr<Tap>()> MysqlStatementCount::Taps() const {
  // Captures the shared counter, not this, so taps may outlive the object. Each tap has its own
  // packet buffer, but all add to one count.
  return [count = count_] { return std::make_unique<CountTap>(count); };
}

MysqlError NodeNotReady() { return {1047, "08S01", "WSREP has not yet prepared node for application use"}; }

MysqlError DeadlockFound() {
  return {1213, "40001", "Deadlock found when trying to get lock; try restarting transaction"};
}

// State is an aggregate filled in declaration order: marker, error, then times as left; answered
// and seen keep their 0.
MysqlFault::MysqlFault(std::string marker, MysqlError error, int times)
    : state_(std::make_shared<State>(std::move(marker), std::move(error), times)) {}

std::function<std::unique_ptr<Tap>()> MysqlFault::Taps() const {
  return [state = state_] { return std::make_unique<FaultTap>(state); };
}

}  // namespace testsupport
