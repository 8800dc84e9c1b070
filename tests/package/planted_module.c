/* A module that someone without administrator rights could plant where OpenSSL
 * looks for providers and engines. Loading it leaves "<its own path>.loaded"
 * behind, so a test sees whether any process ever loaded it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 8];
        const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            lstrcpyW(path + length, L".loaded");
            HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
        }
    }
    return TRUE;
}

/* The entry points OpenSSL looks up in a provider or an engine: refusing is enough. */
__declspec(dllexport) int OSSL_provider_init(const void* handle, const void* in, const void** out, void** ctx) {
    (void)handle, (void)in, (void)out, (void)ctx;
    return 0;
}

__declspec(dllexport) int bind_engine(void* engine, const char* id, const void* fns) {
    (void)engine, (void)id, (void)fns;
    return 0;
}

__declspec(dllexport) unsigned long v_check(unsigned long version) {
    (void)version;
    return 0;
}

/* For rundll32, which the test uses to show that the module works when loaded. */
__declspec(dllexport) void CALLBACK Touch(HWND window, HINSTANCE instance, LPSTR command, int show) {
    (void)window, (void)instance, (void)command, (void)show;
}
