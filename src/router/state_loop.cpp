#include "router/state_loop.hpp"

#include <spdlog/spdlog.h>

namespace quelvar::router {

void RunStateLoopOnce(model::Lifecycle& lifecycle, VrelRouter& router) {
  lifecycle.WaitForState("main", "RUNNING");
  if (lifecycle.ConfigState() == "CONFIGURED") {
    spdlog::info("App is RUNNING and IS CONFIGURED");
    router.MakeSubscriptions();
    router.Engine().StartReportWorker();
  }
  lifecycle.WaitForState("main", "NOT_CONFIGURED");
  router.Unsubscribe();
  router.Engine().StopReportWorker();
}

}  // namespace quelvar::router
