#include "vrelkit/address.hpp"
namespace vrelkit {
std::string Address::Serialize() { return {}; }
Result<Address> NewAddressFromString(std::string_view) { return {{}, Error("Incorrectly formatted address")}; }
std::string AddGlobalPrefixToTopic(std::string_view, std::string_view topic) { return std::string(topic); }
DetachedTopic DetachGlobalPrefixFromTopic(std::string_view) { return {}; }
}  // namespace vrelkit
