#include "app/platform.hpp"

// winsock2.h (through Asio) must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace velmorra::app {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

}  // namespace

void prepareConsole() {
    // The window otherwise shows the exe's path, which says little among other consoles.
    SetConsoleTitleW(L"Velmorra Daze");
    SetConsoleOutputCP(CP_UTF8);
    // Our texts end in a bare line feed; the C runtime's text mode would turn each
    // into CR LF when the output is redirected to a file or a pipe.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void openBrowser(const std::string& url) {
    // The full path keeps a planted rundll32.exe in the current or the download folder
    // from being started instead of the system's.
    wchar_t systemDir[MAX_PATH];
    const UINT dirLength = GetSystemDirectoryW(systemDir, MAX_PATH);
    if (dirLength == 0 || dirLength >= MAX_PATH) return;
    const std::wstring program = std::wstring(systemDir, dirLength) + L"\\rundll32.exe";
    std::wstring commandLine = L"\"" + program + L"\" url.dll,FileProtocolHandler " + widen(url);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle inheritance: the launcher must not keep our listening socket alive.
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

void waitForEnter() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
    // One byte at a time: on the console a read returns only after Enter, with the
    // typed line ending in CR LF; from a pipe or a file it returns what is there.
    char c = 0;
    DWORD count = 0;
    while (ReadFile(input, &c, 1, &count, nullptr) && count == 1) {
        if (c == '\n' || !std::isspace(static_cast<unsigned char>(c))) return;
    }
}

void setListenerAddressRule(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    const BOOL exclusive = TRUE;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) == SOCKET_ERROR) {
        ec.assign(WSAGetLastError(), boost::asio::error::get_system_category());
        return;
    }
    ec.clear();
}

}  // namespace velmorra::app
