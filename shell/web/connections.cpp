/*
 * Accepts loopback connections and runs each admitted one on a detached thread, wrapped in a
 * ConnectionStream that bounds its reads. After a successful bind(), run() polls the listening
 * socket together with an eventfd that stop() writes to. admit() and release() keep the set of
 * open descriptors under the mutex; stop() uses it to end reading, and run() returns once it is
 * empty.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "shell/web/connections_internal.h"

namespace kesto::web_internal {
namespace {

// Clamped at zero because poll() takes a negative timeout as endless; a deadline already past
// becomes a single check without waiting.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Leaves ip and port as they were when the socket has no address to give.
void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &size) : ::getsockname(fd, raw, &size)) != 0) {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(address.sin_port);
}

}  // namespace

// Bytes left in the buffer by the previous read count as the next request, so there is no wait for
// them. A closed connection also ends the wait with true, and the next read finds the end.
bool ConnectionStream::wait_for_request(Clock::duration idle) {
  return start_ < end_ || wait(POLLIN, Clock::now() + idle);
}

// Bytes already buffered were charged to the earlier limit and are not counted again.
// limit_reached_ is not reset here.
void ConnectionStream::limit_reads(Clock::time_point deadline, size_t bytes) {
  deadline_ = deadline;
  bytes_left_ = bytes;
}

// True means the next call will not block, not that it will succeed: errors and hang-ups wake
// poll() too. After a signal the remaining time is worked out anew, so interruptions do not extend
// the deadline.
bool ConnectionStream::wait(short events, Clock::time_point deadline) const {
  pollfd fd{fd_, events, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, remaining_ms(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR || Clock::now() >= deadline) {
      return false;
    }
  }
}

bool ConnectionStream::is_readable() const {
  return start_ < end_ || (bytes_left_ > 0 && wait(POLLIN, deadline_));
}

bool ConnectionStream::is_writable() const {
  return wait(POLLOUT, Clock::now() + kWriteTime);
}

// Refills the buffer only when it is empty, then hands out at most size bytes: after 4096 arrive,
// a read of 1000 leaves 3096 for later calls. Returns 0 at the end of the stream and -1 on
// failure; limit_reached_ tells a spent limit from a socket error.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (start_ == end_) {
    if (!is_readable()) {
      limit_reached_ = true;
      return -1;
    }
    ssize_t got = 0;
    do {
      // Asks for no more than the budget: with 100 bytes left, 100 and not 4096. is_readable() has
      // ruled out a budget of zero, where recv() would return 0 and look like the end of the
      // stream.
      got = ::recv(fd_, buffer_.data(), std::min(buffer_.size(), bytes_left_), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      return got;
    }
    bytes_left_ -= static_cast<size_t>(got);
    start_ = 0;
    end_ = static_cast<size_t>(got);
  }
  const size_t n = std::min(size, end_ - start_);
  std::memcpy(ptr, buffer_.data() + start_, n);
  start_ += n;
  return static_cast<ssize_t>(n);
}

void ConnectionStream::close_gently(Clock::duration time, size_t bytes) {
  ::shutdown(fd_, SHUT_WR);
  limit_reads(Clock::now() + time, bytes);
  char unread[4096];
  // Going through read() puts the draining under the limit just set; it stops earlier if the
  // client closes.
  while (read(unread, sizeof unread) > 0) {
  }
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) {
    return -1;
  }
  ssize_t sent = 0;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would by default end the process.
    sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, false, ip, port);
}

// ---------------------------------------------------------------------------------------------

Listener::Listener() : wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}

Listener::~Listener() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
  ::close(wake_fd_);
}

bool Listener::bind(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    return false;
  }
  // Only a port left in TIME_WAIT may be reused; no SO_REUSEPORT, which would let a second
  // process share the port and its connections.
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // getsockname() reads back the port actually bound, which the system picks when port is 0.
  if (::bind(listen_fd_, raw, size) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, raw, &size) != 0) {
    ::close(listen_fd_);
    // Reset so that the destructor does not close the same number again.
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

void Listener::run(const std::function<void(ConnectionStream&)>& serve) {
  pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_) {
    // The eventfd is not drained, so it stays readable once stop() has written to it. stopping_ is
    // set before that write, so the loop condition then ends the loop.
    if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) {
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, the connection stays queued and poll() would return at once; the pause
      // avoids spinning until one is freed.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (!admit(fd)) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([this, fd, &serve] {
        ConnectionStream stream(fd);
        serve(stream);
        release(fd);
      }).detach();
    } catch (const std::system_error&) {
      // No thread took over the descriptor, so it leaves the set here; otherwise the final wait
      // would not end.
      release(fd);
    }
  }
  std::unique_lock lock(mutex_);
  // The detached threads use this listener and the caller's serve by reference, so both must
  // outlive them.
  all_closed_.wait(lock, [this] { return open_.empty(); });
}

void Listener::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that admit() takes: a new connection either sees the flag and is
    // refused, or is already in the set and gets shut down below.
    stopping_ = true;
    // Connections waiting for a request see their end; answers being written still go out.
    for (const int fd : open_) {
      ::shutdown(fd, SHUT_RD);
    }
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool Listener::admit(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_ || open_.size() >= kMaxConnections) {
    return false;
  }
  open_.insert(fd);
  return true;
}

void Listener::release(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  // Closed under the lock, so that stop() never shuts down a number already given to another
  // file; notified under it too: run() may return, and the listener go, once this thread lets go.
  std::lock_guard lock(mutex_);
  ::close(fd);
  // Still under the lock that closed it: accept4() may hand out the same number at once, but
  // admit() cannot insert it until this erase is done.
  open_.erase(fd);
  all_closed_.notify_all();
}

}  // namespace kesto::web_internal
