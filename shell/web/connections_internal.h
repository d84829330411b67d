// The web shell's connections, below the HTTP library's request processing: a listening socket on
// 127.0.0.1, a thread of its own for each connection (so that an event stream or a slow client
// never holds up a command), and per request a bound on the time and bytes it may take to arrive.
// A client that sends its headers slowly is cut off once kHeadTime has passed, one that sends too
// much once kMaxHeadBytes are read; connections beyond kMaxConnections are closed unread.
//
// Listener::run() runs on the caller's thread until stop(), which is safe from any thread,
// connection threads included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <httplib.h>

namespace kesto::web_internal {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr auto kHeadTime = std::chrono::seconds(10);
inline constexpr auto kBodyTime = std::chrono::seconds(30);
inline constexpr auto kIdleTime = std::chrono::seconds(5);   // between two requests
inline constexpr auto kWriteTime = std::chrono::seconds(5);  // for one write to make progress
inline constexpr size_t kMaxConnections = 256;
inline constexpr int kRequestsPerConnection = 100;

// One accepted connection as the HTTP library reads and writes it. Reads fail once the current
// limit (a deadline and a number of bytes) is spent.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  // Waits up to `idle` for the first byte of a request; false when none came.
  bool wait_for_request(Clock::duration idle);
  void limit_reads(Clock::time_point deadline, size_t bytes);
  // Whether a read failed for want of time or bytes: the request did not arrive whole.
  bool limit_reached() const { return limit_reached_; }
  // Ends the answers, then reads and drops what the client still sends, for a while: closing
  // with unread bytes would reset the connection, and the client could lose the answer.
  void close_gently(Clock::duration time, size_t bytes);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  bool wait(short events, Clock::time_point deadline) const;

  int fd_;
  Clock::time_point deadline_ = Clock::now();
  size_t bytes_left_ = 0;
  bool limit_reached_ = false;
  std::vector<char> buffer_ = std::vector<char>(4096);
  size_t start_ = 0;
  size_t end_ = 0;
};

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1:port (0: a free port); false when the port cannot be had.
  bool bind(int port);
  int port() const { return port_; }
  int fd() const { return listen_fd_; }

  // Accepts connections and hands each to `serve` on a thread of its own, until stop(); then
  // waits for the connections still open to end.
  void run(const std::function<void(ConnectionStream&)>& serve);
  // Stops accepting and ends connections waiting for their next request.
  void stop();
  bool stopping() const { return stopping_; }

 private:
  bool admit(int fd);
  void release(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable all_closed_;
  std::set<int> open_;  // guarded by mutex_
};

}  // namespace kesto::web_internal
