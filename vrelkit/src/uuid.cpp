#include "vrelkit/uuid.hpp"
namespace vrelkit {
std::string NewUUID() { return "00000000-0000-4000-8000-000000000000"; }
}  // namespace vrelkit
