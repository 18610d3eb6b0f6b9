// The rebuild loop of the catalogue's lines.
#include "app/service/catalogueService/Refresher.hpp"

#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "log/Log.hpp"

namespace catalogueService {

namespace {

const errors::Error ErrRefresherStopped = errors::New("product list refresher stopped");

}  // namespace

// The coroutine is handed to the loop before the thread runs it. thread_ is the last member, so
// everything run() uses exists by then.
Refresher::Refresher(std::chrono::milliseconds interval) : interval_(interval) {
  loop_.Spawn([this] { run(); }, [this] { loop_.Stop(); });
  thread_ = std::thread([this] { loop_.Run(); });
}

// The flag is set before the waits are cancelled, so a coroutine woken by the cancel already sees
// it. The join must finish before the members run() uses are destroyed.
Refresher::~Refresher() {
  stop_ = true;
  loop_.CancelWaits(ErrRefresherStopped);
  thread_.join();
}

void Refresher::run() {
  auto stopped = [this] { return stop_.load(); };
  while (!stopped()) {
    // A round without a database handle is skipped and tried again after the interval.
    if (auto db = db::DB) {
      auto start = std::chrono::steady_clock::now();
      auto seen = CatalogueService(db).Rebuild(stopped);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      // A round cut short by the stop logs neither its error nor its partial count.
      if (stopped()) return;
      if (!seen) logger::Print("Warning: product list not rebuilt: " + seen.error().Message());
      else logger::Print(fmt::format("Product list rebuilt: {} products in {:.1f}s", *seen, took.count()));
    }
    if (async::Sleep(interval_)) return;  // cancelled: stopping
  }
}

}  // namespace catalogueService
