// New transfers and cancels are handed over under a lock and wake the thread at once, so a
// cancelled request leaves the wire within a poll round, not at its time-out.

#include "fetch/loop.h"

#include "base/version.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dororiruvi::fetch::detail {

namespace {
const std::string kUserAgentText = std::string("dororiruvi/") + kVersion;
}  // namespace

const char* const kUserAgent = kUserAgentText.c_str();

std::string curl_reason(CURLcode code, std::string_view detail) {
  const auto with_detail = [&](std::string why) {
    if (detail.empty()) return why;
    return why + " (" + std::string(detail) + ")";
  };
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "время ожидания истекло";
    case CURLE_COULDNT_RESOLVE_HOST: return "адрес сервера не найден";
    case CURLE_COULDNT_RESOLVE_PROXY: return "адрес прокси-сервера не найден";
    case CURLE_COULDNT_CONNECT: return "сервер не принимает соединение";
    case CURLE_URL_MALFORMAT: return "неверный адрес запроса";
    case CURLE_UNSUPPORTED_PROTOCOL: return "неподдерживаемая схема адреса";
    case CURLE_GOT_NOTHING: return "сервер закрыл соединение, не ответив";
    case CURLE_TOO_MANY_REDIRECTS: return "слишком много перенаправлений";
    case CURLE_ABORTED_BY_CALLBACK: return "запрос отменён";
    case CURLE_OUT_OF_MEMORY: return "не хватило памяти";
    case CURLE_PARTIAL_FILE: return "ответ оборвался раньше, чем обещал сервер";
    case CURLE_WEIRD_SERVER_REPLY: return "сервер ответил не по протоколу HTTP";
    case CURLE_PEER_FAILED_VERIFICATION: return with_detail("сертификат сервера не прошёл проверку");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: return with_detail("ошибка TLS");
    case CURLE_SEND_ERROR: return with_detail("запрос не отправлен");
    case CURLE_RECV_ERROR: return with_detail("ответ не получен");
    default: return with_detail("запрос не выполнен");
  }
}

std::string url_reason(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_UNSUPPORTED_SCHEME: return "неизвестная схема (нужен http:// или https://)";
    case CURLUE_NO_SCHEME: return "нет схемы (нужен http:// или https://)";
    case CURLUE_NO_HOST: return "не указан сервер";
    case CURLUE_BAD_HOSTNAME: return "неверное имя сервера";
    case CURLUE_BAD_PORT_NUMBER: return "неверный номер порта";
    case CURLUE_BAD_IPV6: return "неверный адрес IPv6";
    case CURLUE_MALFORMED_INPUT: return "в адресе недопустимые символы";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD: return "неверные имя или пароль в адресе";
    case CURLUE_OUT_OF_MEMORY: return "не хватило памяти";
    default: return "адрес записан неверно";
  }
}

Transfer::~Transfer() {
  if (curl_ == nullptr) return;
  if (easy != nullptr) curl_->easy_cleanup(easy);
  if (headers != nullptr) curl_->slist_free_all(headers);
}

// Thread rule: mu guards incoming, cancels and owner_cancels. `active`, `per_owner` and the
// multi handle belong to the loop's thread alone. Transfer callbacks run there with no lock held.
struct Loop::Impl {
  struct OwnerCancel {
    const void* owner;
    std::promise<void> done;
  };

  Impl() {
    auto lib = curl_lib();
    if (lib) {
      curl = *lib;
      multi = curl->multi_init();
      if (multi == nullptr) missing = Error("HTTP-запросы недоступны: не удалось создать очередь запросов");
    } else {
      missing = lib.error();
    }
    thread = std::thread([this] { run(); });
    thread_id = thread.get_id();
  }

  void wake() {
    if (multi != nullptr) {
      curl->multi_wakeup(multi);
    } else {
      idle.notify_one();
    }
  }

  using Queue = std::deque<std::unique_ptr<Transfer>>;

  void run() {
    for (;;) {
      Queue added;
      std::vector<std::uint64_t> cancelled;
      std::vector<OwnerCancel> owners;
      {
        std::unique_lock lock(mu);
        if (multi == nullptr) {
          idle.wait(lock, [&] { return !incoming.empty() || !cancels.empty() || !owner_cancels.empty(); });
        }
        added.swap(incoming);
        cancelled.swap(cancels);
        owners.swap(owner_cancels);
      }
      for (const auto id : cancelled) {
        const auto it = std::find_if(added.begin(), added.end(), [id](const auto& t) { return t->id_ == id; });
        if (it != added.end()) {
          auto t = std::move(*it);
          added.erase(it);
          t->dropped();
        } else if (auto t = take(id)) {
          t->dropped();
        }
      }
      for (auto& o : owners) {
        drop_owner(o.owner, added);
        o.done.set_value();
      }
      for (auto& t : added) begin(std::move(t));
      if (multi == nullptr) continue;
      int running = 0;
      curl->multi_perform(multi, &running);
      collect();
      curl->multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // On the loop's thread: every transfer of the owner, running or still in `queued`.
  void drop_owner(const void* owner, Queue& queued) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, t] : active) {
      if (t->owner == owner) ids.push_back(id);
    }
    for (const auto id : ids) {
      if (auto t = take(id)) t->dropped();
    }
    Queue mine;
    for (auto it = queued.begin(); it != queued.end();) {
      if ((*it)->owner == owner) {
        mine.push_back(std::move(*it));
        it = queued.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : mine) t->dropped();
  }

  void begin(std::unique_ptr<Transfer> t) {
    if (multi == nullptr) return t->refused(missing);
    if (t->max_in_flight != 0 && per_owner[t->owner] >= t->max_in_flight) return t->refused(t->over_limit());
    t->curl_ = curl;
    t->easy = curl->easy_init();
    if (t->easy == nullptr) return t->refused(t->no_handle());
    curl->easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    curl->easy_setopt(t->easy, CURLOPT_USERAGENT, kUserAgent);
    if (auto ready = t->prepare(*curl); !ready) return t->refused(std::move(ready.error()));
    curl->multi_add_handle(multi, t->easy);
    ++per_owner[t->owner];
    const auto id = t->id_;
    active.emplace(id, std::move(t));
  }

  std::unique_ptr<Transfer> take(std::uint64_t id) {
    const auto it = active.find(id);
    if (it == active.end()) return nullptr;
    auto t = std::move(it->second);
    active.erase(it);
    curl->multi_remove_handle(multi, t->easy);
    if (--per_owner[t->owner] == 0) per_owner.erase(t->owner);
    return t;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl->multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl->easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = m->data.result;
      if (auto t = take(raw->id_)) t->finished(*curl, code);
    }
  }

  const CurlLib* curl = nullptr;
  CURLM* multi = nullptr;
  Error missing;
  std::mutex mu;
  std::condition_variable idle;
  Queue incoming;
  std::vector<std::uint64_t> cancels;
  std::vector<OwnerCancel> owner_cancels;
  std::atomic<std::uint64_t> next_id{1};
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::map<const void*, std::size_t> per_owner;
  std::thread thread;
  std::thread::id thread_id;
};

namespace {
std::atomic<Loop*> g_loop{nullptr};
}

Loop::Loop() : impl_(std::make_shared<Impl>()) {}

Loop& Loop::get() {
  // Never destroyed: its thread may be inside curl until the process ends.
  static Loop* const loop = [] {
    auto* created = new Loop();
    g_loop.store(created);
    return created;
  }();
  return *loop;
}

Loop* Loop::started() { return g_loop.load(); }

std::uint64_t Loop::submit(std::unique_ptr<Transfer> transfer) {
  const std::uint64_t id = transfer->id_ = impl_->next_id.fetch_add(1);
  {
    std::lock_guard lock(impl_->mu);
    impl_->incoming.push_back(std::move(transfer));
  }
  impl_->wake();
  return id;
}

void Loop::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancels.push_back(id);
  }
  impl_->wake();
}

void Loop::cancel_owner(const void* owner) {
  if (std::this_thread::get_id() == impl_->thread_id) {
    // From a callback of the loop itself: nothing else of the owner runs meanwhile.
    Impl::Queue queued;
    {
      std::lock_guard lock(impl_->mu);
      queued.swap(impl_->incoming);
    }
    impl_->drop_owner(owner, queued);
    std::lock_guard lock(impl_->mu);
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) impl_->incoming.push_front(std::move(*it));
    return;
  }
  std::future<void> done;
  {
    std::lock_guard lock(impl_->mu);
    impl_->owner_cancels.push_back({owner, {}});
    done = impl_->owner_cancels.back().done.get_future();
  }
  impl_->wake();
  done.wait();
}

}  // namespace dororiruvi::fetch::detail
