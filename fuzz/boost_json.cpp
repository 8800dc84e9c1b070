// The fuzz targets check the decoder against Boost.JSON's own parser, so they take the
// whole library out of line (the helper itself compiles only its tokenizer's part).
#include <boost/json/src.hpp>
