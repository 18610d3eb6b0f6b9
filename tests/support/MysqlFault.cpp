// Packets of the client cut out of the stream (3-byte length, sequence number, payload); a command
// is a packet with sequence number 0, its answer has number 1.
#include "support/MysqlFault.hpp"

namespace testsupport {

namespace {

constexpr size_t kHeader = 4;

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
  packet.push_back(1);
  return packet + payload;
}

using State = detail::MysqlFaultState;

class FaultTap : public Tap {
 public:
  explicit FaultTap(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void FromClient(std::string_view bytes, std::string& toTarget, std::string& toClient) override {
    pending_.append(bytes);
    while (pending_.size() >= kHeader) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
      size_t length = p[0] | (p[1] << 8) | (p[2] << 16);
      if (pending_.size() < kHeader + length) break;
      std::string_view packet(pending_.data(), kHeader + length);
      bool command = p[3] == 0;
      bool marked = command && packet.substr(kHeader).find(state_->marker) != std::string_view::npos;
      if (marked) state_->seen++;
      if (marked && take()) {
        toClient += errorPacket(state_->error);
      } else {
        toTarget.append(packet);
      }
      pending_.erase(0, packet.size());
    }
  }

 private:
  bool take() {
    if (state_->left.fetch_sub(1) <= 0) return false;
    state_->answered++;
    return true;
  }

  std::shared_ptr<State> state_;
  std::string pending_;
};

}  // namespace

MysqlError NodeNotReady() { return {1047, "08S01", "WSREP has not yet prepared node for application use"}; }

MysqlError DeadlockFound() {
  return {1213, "40001", "Deadlock found when trying to get lock; try restarting transaction"};
}

MysqlFault::MysqlFault(std::string marker, MysqlError error, int times)
    : state_(std::make_shared<State>(std::move(marker), std::move(error), times)) {}

std::function<std::unique_ptr<Tap>()> MysqlFault::Taps() const {
  return [state = state_] { return std::make_unique<FaultTap>(state); };
}

}  // namespace testsupport
