// The real kesto-backup-web binary keeps answering commands while many event streams are open and
// many clients send their headers slowly, and cuts those clients off.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/test_support.h"
#include "shell/web/web_process_test_support.h"

namespace kesto {
namespace {

using namespace std::chrono_literals;
using testing::EventStream;
using testing::RawConnection;
using testing::TempDir;
using testing::WebProcess;
using Clock = std::chrono::steady_clock;

TEST(WebShellUnderLoad, AnswersCommandsBeside48StreamsAnd48SlowClients) {
  TempDir home;
  WebProcess web(home.path());
  ASSERT_NE(web.port(), 0) << web.ready_line() << web.error_output();

  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 48; ++i) {
    streams.push_back(
        std::make_unique<EventStream>(web.port(), "/ipc/events?token=" + web.token()));
  }
  for (const auto& stream : streams) {
    ASSERT_TRUE(stream->wait_for_text(": connecté"));
  }
  // Slow clients, without the token: a part of a request line, then a byte now and then.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 48; ++i) {
    slow.push_back(std::make_unique<RawConnection>(web.port()));
    ASSERT_TRUE(slow.back()->send("POST /ipc/app_info HTTP/1.1\r\nHost: 127.0.0.1:"));
  }

  Clock::duration longest{};
  const auto start = Clock::now();
  for (int round = 0; round < 12; ++round) {
    for (auto& connection : slow) {
      connection->send("1");
    }
    const auto before = Clock::now();
    const auto answer = web.call("get_settings");
    longest = std::max(longest, Clock::now() - before);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    std::this_thread::sleep_for(1s);
  }
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  std::cout << "[ figures  ] longest wait of a command beside 48 streams and 48 slow clients: "
            << longest_ms << " ms" << std::endl;
  EXPECT_LT(longest, 1s);

  // Past the time allowed for a request's headers, the slow clients have been cut off.
  int cut_off = 0;
  for (auto& connection : slow) {
    connection->receive(5s);
    cut_off += connection->closed() ? 1 : 0;
  }
  EXPECT_EQ(cut_off, 48);
  EXPECT_LT(Clock::now() - start, 25s);

  // Past 64 open streams, the next is refused.
  std::vector<std::unique_ptr<EventStream>> more;
  for (int i = 0; i < 16; ++i) {
    more.push_back(std::make_unique<EventStream>(web.port(), "/ipc/events?token=" + web.token()));
    ASSERT_TRUE(more.back()->wait_for_text(": connecté"));
  }
  EventStream beyond(web.port(), "/ipc/events?token=" + web.token());
  EXPECT_TRUE(beyond.wait_for_end());
  EXPECT_EQ(beyond.status(), 503);
  ASSERT_EQ(web.call("update_settings", R"({"payload":{"theme":"dark"}})")->status, 200);
  EXPECT_EQ(web.call("get_settings")->status, 200);
}

}  // namespace
}  // namespace kesto
