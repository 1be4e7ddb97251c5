/*
 * Implements the channel on one shared EventQueue held by both ends, plus a fresh ReplySlot per
 * event that is shared by the asking thread and the queued Reply. An asker pushes under the queue
 * lock, then blocks on its own slot. The sender's destructor marks the queue so that recv returns
 * nothing once it is drained. The receiver's destructor marks the queue and destroys pending
 * messages, whose Reply destructors close their slots and wake each waiter with "stop".
 */
#include "core/fit/round_channel.hpp"

#include <utility>

namespace norva::fit {
namespace detail {

struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> answer;
  bool closed = false;  // the answering end is gone

  void put(bool stop) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first answer wins. Once the slot is closed, a late answer is dropped.
      if (answer || closed) return;
      answer = stop;
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return answer.has_value() || closed; });
    // A slot closed without an answer reads as true, meaning stop.
    return answer.value_or(true);
  }
};

struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<EventMessage> messages;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

// A moved-from Reply holds no slot, so only the last owner closes it. Closing after an answer
// leaves that answer readable.
Reply::~Reply() {
  if (slot_) slot_->close();
}

void Reply::answer(bool stop) {
  if (slot_) slot_->put(stop);
}

RoundSender::~RoundSender() {
  // A moved-from sender holds no queue and closes nothing.
  if (!queue_) return;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->sender_gone = true;
  }
  queue_->cv.notify_all();
}

bool RoundSender::ask(const engine::RoundEvent& event) {
  auto slot = std::make_shared<detail::ReplySlot>();
  {
    // The queue's mutex is held for the push alone; the wait for the answer
    // happens outside it, so other bags can send meanwhile.
    std::lock_guard<std::mutex> lock(queue_->mu);
    // Once the receiver is gone, nothing is queued, so no asker can wait on a slot nobody will
    // answer.
    if (queue_->receiver_gone) return true;
    queue_->messages.push_back(EventMessage{event, Reply(slot)});
  }
  queue_->cv.notify_all();
  return slot->wait();
}

RoundReceiver::~RoundReceiver() {
  if (!queue_) return;
  std::deque<EventMessage> pending;
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->receiver_gone = true;
    // The swap hands the pending messages to a local that is destroyed after the lock is released,
    // so their slots are closed without holding the queue mutex.
    pending.swap(queue_->messages);
  }
  // Destroying the messages closes their reply slots: every waiter reads "stop".
}

std::optional<EventMessage> RoundReceiver::recv() {
  std::unique_lock<std::mutex> lock(queue_->mu);
  queue_->cv.wait(lock, [&] { return !queue_->messages.empty() || queue_->sender_gone; });
  // Queued events are still delivered after the sender has gone; nothing comes back only once the
  // queue is empty.
  if (queue_->messages.empty()) return std::nullopt;
  EventMessage msg = std::move(queue_->messages.front());
  queue_->messages.pop_front();
  return msg;
}

std::pair<RoundSender, RoundReceiver> round_channel() {
  auto queue = std::make_shared<detail::EventQueue>();
  return {RoundSender(queue), RoundReceiver(queue)};
}

std::shared_ptr<const engine::RoundObserver> make_round_observer(RoundSender sender) {
  // The sender lives behind a shared pointer captured by the observer's function, so every copy of
  // that function shares one sender. Its destructor, which closes the channel, runs when the last
  // copy goes.
  auto shared = std::make_shared<RoundSender>(std::move(sender));
  return std::make_shared<const engine::RoundObserver>(
      [shared](const engine::RoundEvent& event) { return shared->ask(event); });
}

}  // namespace norva::fit
