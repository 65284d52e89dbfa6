/*
 * Checks that a SerialQueue runs its work in the order it was queued, on a single thread that is
 * not the caller's, and that destroying the queue waits until every queued item has run.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "serial_queue.hpp"

using veyra::screen::SerialQueue;

namespace {

TEST(SerialQueue, RunsWorkInOrderOnOneThreadOfItsOwnAndFinishesItBeforeGoing) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    SerialQueue queue("frames");
    // More items than the ring starts with, queued faster than they run.
    for (int i = 0; i < 100; ++i)
      queue.async([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
  }
  // Read only after the queue's scope has closed, so all 100 items must have run before
  // destruction returned.
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[std::size_t(i)], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

}  // namespace
