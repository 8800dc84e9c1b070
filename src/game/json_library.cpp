// Boost.JSON is used header-only: its out-of-line definitions are compiled here, once.
#include <boost/json/src.hpp>
