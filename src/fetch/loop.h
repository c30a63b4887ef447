#pragma once
// The one curl multi handle of the process, worked by one thread: every outgoing HTTP request,
// blocking or not, is a transfer on it. The thread and libcurl start with the first request.
// Only this folder sees this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fetch/curl_lib.h"

namespace dororiruvi::fetch::detail {

// One request on the loop. Every virtual runs on the loop's thread, and exactly one of
// `refused`, `finished` and `dropped` runs, once.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  virtual ~Transfer();

  // Sets up the easy handle (created by the loop, with CURLOPT_PRIVATE set). An error refuses it.
  virtual Result<void> prepare(const CurlLib& curl) = 0;
  // Could not start: the library is missing, the owner has too many transfers, or prepare failed.
  virtual void refused(Error error) = 0;
  // curl is done with it.
  virtual void finished(const CurlLib& curl, CURLcode code) = 0;
  // Cancelled before it finished.
  virtual void dropped() {}
  // The text of `refused` when the owner already has `max_in_flight` transfers in flight.
  virtual Error over_limit() const = 0;
  // The text of `refused` when curl cannot make a handle.
  virtual Error no_handle() const { return Error("не удалось создать запрос"); }

  const void* owner = nullptr;    // whose requests these are, for limits and cancel_owner
  std::size_t max_in_flight = 0;  // transfers of one owner at once; 0: no limit
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

 private:
  friend class Loop;
  const CurlLib* curl_ = nullptr;
  std::uint64_t id_ = 0;
};

// Every HTTP request of the service names itself: "dororiruvi/<version>". A request that sets
// its own User-Agent header sends that one instead.
extern const char* const kUserAgent;

// A failed transfer's cause in Russian: a text of ours for the common codes, with curl's own
// detail (its error buffer or code text) after it where that tells more.
std::string curl_reason(CURLcode code, std::string_view detail);
// Why an address was not taken, in Russian.
std::string url_reason(CURLUcode code);

class Loop {
 public:
  // The process's loop; created, with its thread, on the first call.
  static Loop& get();
  // The loop when it already runs, else null: for cancels, which must not start it.
  static Loop* started();

  // Hands the transfer to the loop and returns its id for cancel.
  std::uint64_t submit(std::unique_ptr<Transfer> transfer);
  // Drops the transfer unless it already finished; does not wait.
  void cancel(std::uint64_t id);
  // Drops every transfer of the owner and returns once none of its callbacks runs any more (at
  // once when called from the loop's own thread).
  void cancel_owner(const void* owner);

 private:
  struct Impl;
  Loop();
  std::shared_ptr<Impl> impl_;
};

}  // namespace dororiruvi::fetch::detail
