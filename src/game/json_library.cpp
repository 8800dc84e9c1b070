// Boost.JSON is used header-only, and the decoder needs only its tokenizer, a template
// in the headers. What the tokenizer calls out of line is compiled here, once: the
// rest of the library (values, serializing, the stream operators with C++'s locale
// machinery behind them) would come along into the static Windows exe otherwise.
#include <boost/json/storage_ptr.hpp>

#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
