// The entry point's state loop, one round at a time: the device subscriptions and the report workers
// follow the application state.
//
//   while (router::RunStateLoopOnce(lifecycle, *router, stop)) {}
//
// A round waits for "RUNNING"; when the configuration state is then "CONFIGURED" it makes the device
// subscriptions and starts the report workers. It then waits for "NOT_CONFIGURED", ends a running flex
// session (its power-on could no longer be read; the user hears "Quelvar reconnected" once its devices
// are restored), removes the subscriptions and stops the workers (also when none were started). A "RUNNING" reached while not
// configured therefore leaves both off until the next round.
//
// A stop request ends either wait: the round returns false at once and leaves everything as it is (the
// caller stops the workers; a running session stays, for its journal to resume it at the next start).
//
// Thread-safety: one caller, the main thread, which it blocks (subscribed to the lifecycle as "main").
#pragma once

#include <stop_token>

#include "model/lifecycle.hpp"
#include "router/vrel_router.hpp"

namespace quelvar::router {

bool RunStateLoopOnce(model::Lifecycle& lifecycle, VrelRouter& router, std::stop_token stop = {});

}  // namespace quelvar::router
