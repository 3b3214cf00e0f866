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
  // Without the order poll the company's power-on would never be read: a session ends now.
  router.Engine().Session().EndNow("the app is no longer running and configured");
  router.Unsubscribe();
  router.Engine().StopReportWorker();
}

}  // namespace quelvar::router
