#include "vrelkit/error.hpp"

// Keeps the header honest: it must compile on its own.
