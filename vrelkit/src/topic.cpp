#include "vrelkit/utils/topic.hpp"
namespace vrelkit::utils {
bool RouteIncludesTopic(std::string_view, std::string_view) { return false; }
}  // namespace vrelkit::utils
