#pragma once
// The channel between a fit and the thread that serves its round observer.
//
//   fit side (any thread, several bags at once)        serving thread
//   -------------------------------------------        --------------
//   observer(event):                                   while (msg = receiver.recv()):
//     lock the sender; send (event, reply); unlock       answer = ask(msg.event)
//     wait for the reply                    <-------     msg.reply.answer(answer)
//
// The event channel is unbounded and closes when its one sending end is
// destroyed, which the round observer owns: once the fit has dropped every
// copy of its `Config`, `recv` returns nothing and the serving loop ends.
// A reply slot holds one answer; a slot dropped unanswered, a closed event
// channel and a served side that has gone all read as "stop", so neither
// side can wait forever on the other.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/engine/mod/config.hpp"
#include "core/engine/mod/fit_reports.hpp"

namespace norva::fit {

namespace detail {
struct ReplySlot;
struct EventQueue;
}  // namespace detail

/// The answering end of one event's reply slot; answers true (stop) when
/// dropped unanswered.
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();
  /// Sends the answer; later answers are ignored.
  void answer(bool stop);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

/// One event with the end that answers it.
struct EventMessage {
  engine::RoundEvent event;
  Reply reply;
};

/// The sending end; closes the channel when destroyed.
class RoundSender {
 public:
  explicit RoundSender(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  RoundSender(RoundSender&&) noexcept = default;
  ~RoundSender();
  /// Sends an event and waits for its answer; true (stop) when the channel
  /// is closed or the answer never comes.
  bool ask(const engine::RoundEvent& event);

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

/// The receiving end. Dropping it answers every queued event, and every later
/// one, with true.
class RoundReceiver {
 public:
  explicit RoundReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  RoundReceiver(RoundReceiver&&) noexcept = default;
  ~RoundReceiver();
  /// The next event in arrival order; nothing once the sender is gone and
  /// the queue is drained. Blocks meanwhile.
  std::optional<EventMessage> recv();

 private:
  std::shared_ptr<detail::EventQueue> queue_;
};

/// A new channel's two ends.
std::pair<RoundSender, RoundReceiver> round_channel();

/// The round observer that asks through `sender`, safe to call from any
/// thread. The channel closes when the last copy of the observer is destroyed.
std::shared_ptr<const engine::RoundObserver> make_round_observer(RoundSender sender);

}  // namespace norva::fit
