// The process's stop, for waits that belong to no object that could end them: a hub-core request or an
// HTTP exchange in flight when the service stops. Once requested, each such wait ends at once with an
// error and every later one fails before it starts. There is no way back.
//
//   vrelkit::RequestProcessStop();                       // the service's stop, once
//   ch->ReceiveFor(timeout, vrelkit::ProcessStopToken());  // ends at the stop
//
// Thread-safety: both may be called from any thread.
#pragma once

#include <stop_token>

namespace vrelkit {

void RequestProcessStop();
std::stop_token ProcessStopToken();
bool ProcessStopping();

}  // namespace vrelkit
