#pragma once
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>

// The few calls that differ between Windows and other systems; one file per system
// implements them and nothing else in the helper knows which system it runs on.
namespace velmorra::app {

// Makes the console show UTF-8 text as such, and keeps line ends as bare line feeds.
void prepareConsole();

// Asks the system to open url in the default browser. Not waited for; failures ignored.
void openBrowser(const std::string& url);

// Returns at a line end, the end of input, or the first character other than white space.
void waitForEnter();

// Sets the address rule on an opened, not yet bound listener so that exactly one
// helper can hold the port: exclusive use on Windows, where SO_REUSEADDR would let a
// second process bind a listening port; SO_REUSEADDR elsewhere, so that connections
// left in TIME_WAIT do not keep a restarted helper off its port.
void setListenerAddressRule(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Fills bytes from the operating system's secure random source; false when it fails.
bool fillSecureRandom(std::span<unsigned char> bytes);

}  // namespace velmorra::app
