#include "vrelkit/process_stop.hpp"

namespace vrelkit {
namespace {

std::stop_source& source() {
  static std::stop_source* s = new std::stop_source();  // never destroyed: waits may end during exit
  return *s;
}

}  // namespace

void RequestProcessStop() { source().request_stop(); }
std::stop_token ProcessStopToken() { return source().get_token(); }
bool ProcessStopping() { return source().stop_requested(); }

}  // namespace vrelkit
