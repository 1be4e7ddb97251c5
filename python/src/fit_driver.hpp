#pragma once
// Running a single-output fit once its inputs are owned: the fit body (the
// pre-pool checks, then the driver on the pool the booster asks for) and the
// observed form, where the body runs on one extra thread while the calling
// thread serves the Python observer.
//
//   calling thread (lock released)            fit thread
//   ------------------------------            ----------
//   start the fit thread  ------------------> fit body (owns settings + inputs)
//   serve events: take the lock, call the      | after each round: send event,
//     observer, release, send the answer       |   wait for the answer
//   channel closed (settings dropped) <------- ends
//   join; take the lock back
//
// The observer runs on the calling thread, one event at a time. After its
// first exception it is never called again and every later event is answered
// "stop", so all bags end after their current round.

#include <optional>

#include "core/engine/mod/model.hpp"
#include "core/error/error.hpp"
#include "core/engine/boost/ensemble/multiclass_fit.hpp"
#include "core/fit/driver.hpp"
#include "core/fit/multiclass_driver.hpp"
#include "core/fit/settings.hpp"
#include "python/src/errors.hpp"
#include "python/src/py_ref.hpp"

namespace norva::py {

/// The pre-pool checks, then the driver on the fit's pool. Lock released.
Result<engine::Model> fit_body(fit::BoosterSettings settings, fit::FitInputs inputs);

/// The K-class fit from owned inputs: the pre-pool checks, then the driver on
/// the fit's pool (`fit_pool_width`, else `n_jobs`, else the calling thread).
/// Lock released.
Result<engine::boost::MulticlassFit> fit_multiclass_owned_bagged(fit::BoosterSettings settings,
                                                                 fit::MulticlassFitInputs inputs);

/// What an observed fit produced: the fit's outcome (absent when the fit
/// thread ended abnormally) and the observer's first exception, if any.
struct ObservedFit {
  std::optional<Result<engine::Model>> outcome;
  std::optional<PendingError> observer_error;
};

/// Runs `fit_body` on an extra thread serving `observer` (borrowed) from the
/// calling thread. Called with the lock held; releases it meanwhile.
ObservedFit fit_with_observer(fit::BoosterSettings settings, fit::FitInputs inputs, PyObject* observer);

}  // namespace norva::py
