#include "router/state_loop.hpp"

#include <spdlog/spdlog.h>

namespace quelvar::router {

bool RunStateLoopOnce(model::Lifecycle& lifecycle, VrelRouter& router, std::stop_token stop) {
  if (!lifecycle.WaitForState("main", "RUNNING", stop)) return false;
  if (lifecycle.ConfigState() == "CONFIGURED") {
    spdlog::info("App is RUNNING and IS CONFIGURED");
    router.MakeSubscriptions();
    router.Engine().StartReportWorker();
  }
  if (!lifecycle.WaitForState("main", "NOT_CONFIGURED", stop)) return false;
  // Without the order poll the company's power-on would never be read: a session ends now.
  router.Engine().Session().EndNow("the app is no longer running and configured");
  router.Unsubscribe();
  router.Engine().StopReportWorker();
  return true;
}

}  // namespace quelvar::router
