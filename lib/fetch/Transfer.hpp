// One exchange's easy handle, its collected answer and its error texts; shared by the blocking
// form and the loop's multi handle. Internal to lib/fetch.
#pragma once

#include <curl/curl.h>

#include "fetch/Fetch.hpp"

namespace fetch::detail {

// curl_global_init, once per process; its failure, every time.
errors::Error GlobalInit();

class Transfer;
// Runs the transfer on the calling coroutine's loop.
errors::Result<Response> DoOnLoop(Transfer& t);

class Transfer {
 public:
  explicit Transfer(const Request& req) : req_(req) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes and configures the easy handle.
  errors::Error Setup();
  CURL* Easy() const { return easy_; }
  // The answer once curl finished with code.
  errors::Result<Response> Finish(CURLcode code);
  // cause wrapped into an error naming the method and the URL.
  errors::Error Fail(const errors::Error& cause) const;

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  static size_t onHeader(char* data, size_t size, size_t n, void* self);

  const Request& req_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};
  Response resp_;
  size_t headerBytes_ = 0;
  bool tooLarge_ = false;
};

}  // namespace fetch::detail
