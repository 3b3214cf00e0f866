#include "router/state_loop.hpp"

#include <spdlog/spdlog.h>

namespace quelvar::router {

void RunStateLoopOnce(model::Lifecycle& lifecycle, VrelRouter& router) {
  lifecycle.WaitForState("main", "RUNNING");
  if (lifecycle.ConfigState() == "CONFIGURED") {
    spdlog::info("App is RUNNING and IS CONFIGURED");
    router.MakeSubscriptions();
    // The report workers start here (the engine's StartReportWorker) once they land.
  }
  lifecycle.WaitForState("main", "NOT_CONFIGURED");
  router.Unsubscribe();
  // The report workers stop here (the engine's StopReportWorker) once they land.
}

}  // namespace quelvar::router
