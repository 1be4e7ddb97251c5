/*
 * Tests the channel that carries round events from fitting threads to a single serving loop, where
 * each event comes with a reply the loop must answer. round_channel returns a sender and a
 * receiver. make_round_observer wraps the sender in a shared, copyable callable that can be called
 * from several threads, and recv returns an empty optional once every sender copy is gone. The
 * tests check delivery order, that each answer reaches its own caller, and that an unanswered
 * reply or a dropped receiver reads as stop.
 */
#include "core/fit/round_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace norva::fit {
namespace {

// Only the bag and round vary between events; n_trees is always 10.
engine::RoundEvent event(std::uint32_t bag, std::uint32_t round) {
  engine::RoundEvent e;
  e.bag = bag;
  e.rounds_trained = round;
  e.n_trees = 10;
  return e;
}

TEST(RoundChannel, ServesEveryEventAndClosesWithTheLastObserverCopy) {
  auto [sender, receiver] = round_channel();
  auto observer = make_round_observer(std::move(sender));
  std::vector<bool> answers;
  std::thread fit([&, obs = std::move(observer)]() mutable {
    // Three copies, as bags hold them; the channel stays open until all go.
    auto copy = obs;
    // The serving loop answers true only for round 3, so the answers read false, false, true,
    // false.
    for (std::uint32_t r = 1; r <= 4; ++r) answers.push_back((*copy)(event(0, r)));
    copy.reset();
    // Both copies must be released before recv can report that the channel is closed, and only
    // then does the serving loop end.
    obs.reset();
  });
  std::vector<std::uint32_t> served;
  // The loop runs until recv returns an empty optional, that is, until every sender copy has gone.
  while (auto msg = receiver.recv()) {
    served.push_back(msg->event.rounds_trained);
    msg->reply.answer(msg->event.rounds_trained == 3);
  }
  fit.join();
  EXPECT_EQ(served, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true, false}));
}

TEST(RoundChannel, NoSideWaitsForever) {
  {
    // A reply dropped unanswered reads as stop.
    auto [sender, receiver] = round_channel();
    bool answer = false;
    std::thread fit([&, s = std::move(sender)]() mutable { answer = s.ask(event(0, 1)); });
    { auto msg = receiver.recv(); }
    fit.join();
    EXPECT_TRUE(answer);
  }
  {
    // A receiver that has gone answers queued and later events with stop.
    auto [sender, receiver] = round_channel();
    std::atomic<int> stops{0};
    std::thread fit([&, s = std::move(sender)]() mutable {
      for (int i = 0; i < 3; ++i) stops += s.ask(event(0, i)) ? 1 : 0;
    });
    { RoundReceiver gone = std::move(receiver); }
    fit.join();
    EXPECT_EQ(stops.load(), 3);
  }
  {
    // A channel whose sender is gone before any event ends the serving loop at once.
    auto [sender, receiver] = round_channel();
    { RoundSender gone = std::move(sender); }
    // No event was ever sent and the only sender is gone, so recv returns empty at once.
    EXPECT_FALSE(receiver.recv().has_value());
  }
}

TEST(RoundChannel, ConcurrentSendersEachGetTheirOwnAnswer) {
  auto [sender, receiver] = round_channel();
  auto observer = make_round_observer(std::move(sender));
  constexpr int kBags = 6, kRounds = 20;
  std::vector<std::vector<bool>> answers(kBags);
  std::vector<std::thread> bags;
  for (int b = 0; b < kBags; ++b) {
    // Each thread captures its own observer copy. The main copy is reset below, so the channel
    // closes only when all six threads finish.
    bags.emplace_back([&, b, obs = observer] {
      for (int r = 1; r <= kRounds; ++r) answers[b].push_back((*obs)(event(b, r)));
    });
  }
  observer.reset();
  int served = 0;
  while (auto msg = receiver.recv()) {
    ++served;
    // The answer depends on both bag and round, so a reply routed to the wrong sender would break
    // the parity check below.
    msg->reply.answer((msg->event.bag + msg->event.rounds_trained) % 2 == 0);
  }
  for (auto& t : bags) t.join();
  EXPECT_EQ(served, kBags * kRounds);
  for (int b = 0; b < kBags; ++b) {
    for (int r = 1; r <= kRounds; ++r) EXPECT_EQ(answers[b][r - 1], (b + r) % 2 == 0);
  }
}

}  // namespace
}  // namespace norva::fit
