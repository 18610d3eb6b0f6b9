// The repeating coroutine of a Ticker.
#include "async/Ticker.hpp"

namespace async {

const errors::Error ErrTickerStopped = errors::New("stopped");

Ticker::Ticker(Clock::duration interval, std::move_only_function<void()> tick) {
  loop_.Spawn(
      [interval, tick = std::move(tick)]() mutable {
        while (!Sleep(interval)) tick();
      },
      [this] { loop_.Stop(); });
  thread_ = std::thread([this] { loop_.Run(); });
}

Ticker::~Ticker() {
  // Must come before the join: the failed wait ends the coroutine, whose completion callback stops
  // the loop, and only then can Run return.
  loop_.CancelWaits(ErrTickerStopped);
  thread_.join();
}

}  // namespace async
