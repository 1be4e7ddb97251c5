/*
 * Runs fits from owned settings and inputs: the pre-pool checks first, then the fit driver on the
 * pool chosen from n_jobs and fit_pool_width. In the observed form, fit_body runs on one extra
 * thread, which sends an event after each round over a channel. The calling thread answers each
 * event by calling the Python observer under the lock.
 */
#include "python/src/fit_driver.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "core/fit/round_channel.hpp"
#include "python/src/pools.hpp"

namespace norva::py {
namespace {

// Calls the observer with one event (lock held) and returns its answer;
// an exception is saved and answers "stop".
bool ask_observer(PyObject* observer, const engine::RoundEvent& e, std::optional<PendingError>& saved) {
  // A missing eval deviance is passed to the observer as None.
  Ref eval = e.eval_deviance ? Ref::steal(PyFloat_FromDouble(*e.eval_deviance)) : Ref::borrow(Py_None);
  Ref result;
  // If the float could not be made, the call is skipped and the null result saves that error
  // below.
  if (eval) {
    result = Ref::steal(PyObject_CallFunction(observer, "IIIdO", static_cast<unsigned>(e.bag),
                                              static_cast<unsigned>(e.rounds_trained), static_cast<unsigned>(e.n_trees),
                                              e.train_deviance, eval.get()));
  }
  if (!result) {
    // An exception from the observer is kept and answered "stop", so the fit ends.
    saved.emplace(PendingError::fetch());
    return true;
  }
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) {
    saved.emplace(PendingError::fetch());
    return true;
  }
  // A truthy return value means "stop".
  return truth == 1;
}

}  // namespace

Result<engine::Model> fit_body(fit::BoosterSettings settings, fit::FitInputs inputs) {
  NR_ASSIGN_OR_RETURN(const constraints::MonotoneMap monotone, fit::check_fit_inputs(settings, inputs));
  // The lambda captures monotone and the inputs by reference. This is valid because run_fit_pool
  // returns only after the lambda has run.
  return pools::run_fit_pool(settings.n_jobs, settings.fit_pool_width, [&]() -> Result<engine::Model> {
    return fit::fit_inputs_ambient(settings, inputs, monotone);
  });
}

Result<engine::boost::MulticlassFit> fit_multiclass_owned_bagged(fit::BoosterSettings settings,
                                                                 fit::MulticlassFitInputs inputs) {
  NR_ASSIGN_OR_RETURN(const fit::MulticlassPlan plan, fit::plan_multiclass_fit(settings, inputs));
  return pools::run_fit_pool(settings.n_jobs, settings.fit_pool_width,
                             [&]() -> Result<engine::boost::MulticlassFit> {
                               return fit::fit_multiclass_ambient(settings, inputs, plan);
                             });
}

ObservedFit fit_with_observer(fit::BoosterSettings settings, fit::FitInputs inputs, PyObject* observer) {
  // Holds the observer alive for the whole call, while events are served.
  Ref keep = Ref::borrow(observer);
  ObservedFit result;
  auto [sender, receiver] = fit::round_channel();
  // The sender moves into the settings, which the fit thread then owns alone.
  settings.config.observer = fit::make_round_observer(std::move(sender));
  {
    GilRelease nogil;
    std::optional<Result<engine::Model>> outcome;
    std::thread worker;
    try {
      // The thread owns the settings, and with them the only sending end of
      // the channel: when the body ends, by any path, the channel closes.
      worker = std::thread([&outcome, s = std::move(settings), in = std::move(inputs)]() mutable {
        try {
          outcome.emplace(fit_body(std::move(s), std::move(in)));
        } catch (...) {
          // An abnormal end: `outcome` stays empty.
        }
      });
    } catch (const std::exception& e) {
      // If the thread cannot start, its closure, with the settings and sender in it, is destroyed.
      // The channel then closes and the loop below ends at once.
      outcome.emplace(NrError::internal(std::string("the fit thread could not be started: ") + e.what()));
    }
    {
      pools::ObserverServingScope serving;
      while (std::optional<fit::EventMessage> msg = receiver.recv()) {
        bool stop = true;
        // After the first observer error, every later event is answered "stop" without taking the
        // lock.
        if (!result.observer_error) {
          GilAcquire gil;
          stop = ask_observer(observer, msg->event, result.observer_error);
        }
        msg->reply.answer(stop);
      }
    }
    // The join has to come before outcome is read, because the fit thread writes it.
    if (worker.joinable()) worker.join();
    result.outcome = std::move(outcome);
  }
  return result;
}

}  // namespace norva::py
