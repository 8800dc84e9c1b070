#include "app/platform.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

namespace velmorra::app {

namespace {

void closeFrom(int first) {
#if defined(__GLIBC__)
    closefrom(first);
#else
    for (long fd = first, last = sysconf(_SC_OPEN_MAX); fd < last; ++fd) close(static_cast<int>(fd));
#endif
}

}  // namespace

void prepareConsole() {}

void openBrowser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // Double fork: the grandchild runs the opener and is adopted by init, the child
    // is reaped at once, so no zombie is left and we never wait for the browser.
    const pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        if (fork() == 0) {
            // The opener's own complaints must not reach the player's console.
            const int devNull = open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                dup2(devNull, STDOUT_FILENO);
                dup2(devNull, STDERR_FILENO);
            }
            // No socket of ours is close-on-exec. The opener may become the browser, or
            // start it with what it inherited, which would then hold the listening port
            // after the helper has ended, and the next start would find the port busy.
            closeFrom(STDERR_FILENO + 1);
            execlp(opener, opener, url.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void waitForEnter() {
    char c = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n' || !std::isspace(static_cast<unsigned char>(c))) return;
    }
}

void setListenerAddressRule(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace velmorra::app
