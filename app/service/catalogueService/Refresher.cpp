// The rebuild loop of the catalogue's lines.
#include "app/service/catalogueService/Refresher.hpp"

#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "log/Log.hpp"

namespace catalogueService {

Refresher::Refresher(std::chrono::milliseconds interval) : interval_(interval), thread_([this] { run(); }) {}

Refresher::~Refresher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Refresher::run() {
  auto stopped = [this] {
    std::lock_guard lk(mu_);
    return stop_;
  };
  while (!stopped()) {
    if (auto db = db::DB) {
      auto seen = CatalogueService(db).Rebuild(stopped);
      if (!seen) logger::Print("Warning: product list not rebuilt: " + seen.error().Message());
    }
    std::unique_lock lk(mu_);
    wake_.wait_for(lk, interval_, [this] { return stop_; });
  }
}

}  // namespace catalogueService
