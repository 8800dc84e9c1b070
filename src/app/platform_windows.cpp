// Windows implementation: written with the Windows cross-build.
#include "app/platform.hpp"
