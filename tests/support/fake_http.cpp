/*
 * Serves scripted HTTP replies on a loopback port. An acceptor thread gives each connection its
 * own worker, which reads one request, records it, asks the handler for a response, waits out the
 * delay, answers and closes. mu_ guards the handler, the recorded requests and the worker list,
 * while the handler itself runs outside the lock. The destructor raises stopping_, which ends the
 * accept loop and cuts delays short, and then joins the threads.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace dororiruvi::test {

namespace {

// 1,048,576 bytes, head and body together. serve() checks it before each read, so one more buffer
// of 8192 bytes can still be added.
constexpr std::size_t kMaxRequest = 1 << 20;

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Returns a listening socket that the caller must close, and stores the port the kernel chose.
// Clients can connect as soon as it returns, since they queue in the backlog until accepted.
int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into a false result instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(&port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The order matters: the flag first, then the shutdown to wake the acceptor, and the close only
  // after the join, so the acceptor can't poll a descriptor number that has been reused.
  stopping_.store(true);
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock but joined without it, because a worker still needs
    // mu_ to record its request and would otherwise wait forever.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Applies to requests that have not yet copied the handler; those already past that point finish
// with the old one.
void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeHttpServer::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeHttpServer::serve(int fd) {
  // A client that goes silent for 5 seconds makes recv fail, so its connection closes with no
  // answer and no record, and the destructor isn't held up by it for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        need = head_end + 4;
        std::string lower = data.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto cl = lower.find("\r\ncontent-length:");
        // The search text is 17 characters long, so the number starts 17 after the match; stoul
        // skips leading spaces and stops at the line end. With head_end 60 and a length of 5, need
        // becomes 60 + 4 + 5 = 69. Without the header the body counts as empty.
        if (cl != std::string::npos) need += std::stoul(lower.substr(cl + 17));
      }
    }
    if (head_end != std::string::npos && data.size() >= need) break;
    if (data.size() > kMaxRequest) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }

  FakeRequest req;
  const std::string head = data.substr(0, head_end);
  req.body = data.substr(head_end + 4, need - head_end - 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // "/a?b=1", split below into path "/a" and query "b=1".
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so handlers and tests must look them up that way. A repeated
    // header keeps its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    req.headers[name] = line.substr(v);
  }

  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a request still being delayed or later abandoned is
    // counted. Copying the handler lets it run unlocked, and so it may call requests() or
    // set_handler() itself.
    requests_.push_back(req);
    handler = handler_;
  }
  const FakeResponse res = handler ? handler(req) : FakeResponse{404, "{}"};
  const auto until = std::chrono::steady_clock::now() + res.delay;
  while (std::chrono::steady_clock::now() < until && !stopping_.load()) {
    // The delay passes in steps of up to 10 ms while watching for the client to hang up. If it
    // does, the request counts as abandoned and gets no reply.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      ++abandoned_;
      return;
    }
  }
  const std::string reason = res.reason.empty() ? reason_of(res.status) : res.reason;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
  out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += res.body;
  write_all(fd, out);
}

// Takes a port and releases it at once, so connecting to the address is refused as long as nothing
// else binds it.
std::string closed_base() {
  int port = 0;
  const int fd = listen_loopback(&port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace dororiruvi::test
