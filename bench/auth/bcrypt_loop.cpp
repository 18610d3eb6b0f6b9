// The ceiling of the sign-in rate: threads that do nothing but check a password against a cost-10
// bcrypt hash, as sign-in does once per request. Prints "hashes_per_second <rate> cpu_ms_per_hash
// <CPU time per check>".
//   bcrypt_loop <threads> <seconds>
#include <crypt.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

// Measures how many bcrypt checks per second the given number of threads complete. One hash is
// made up front; each thread then hashes the same password again and compares, until the main
// thread has slept for the given seconds and raises the stop flag. The counters are shared atomics
// read after the join, and a single mismatch ends the run with an error instead of figures.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bcrypt_loop <threads> <seconds>\n");
    return 2;
  }
  int threads = std::atoi(argv[1]);
  int seconds = std::atoi(argv[2]);
  if (threads < 1 || seconds < 1) return 2;

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) return 1;
  crypt_data first{};
  const char* made = crypt_rn("Bench-Pass-1", setting, &first, sizeof first);
  if (!made || made[0] == '*') return 1;
  // Copied because crypt_rn returns a pointer into the output buffer of first.
  std::string hash = made;

  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> wrong{0};
  std::vector<std::thread> pool;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      auto data = std::make_unique<crypt_data>();
      while (!stop.load(std::memory_order_relaxed)) {
        std::memset(data.get(), 0, sizeof *data);
        const char* h = crypt_rn("Bench-Pass-1", hash.c_str(), data.get(), sizeof *data);
        // A bcrypt hash string starts with its own setting, so hashing with it as the setting
        // gives the same string back when the password matches.
        if (!h || hash != h) wrong.fetch_add(1);
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // Taken after the joins, so checks still running when stop was raised are covered by the time as
  // well as by the count.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (wrong.load() != 0) {
    std::fprintf(stderr, "bcrypt_loop: %ld checks failed\n", wrong.load());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("hashes_per_second %.2f cpu_ms_per_hash %.2f\n", static_cast<double>(done.load()) / elapsed,
              cpu * 1000 / static_cast<double>(done.load() + 1));
  return 0;
}
