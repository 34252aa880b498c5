// A Windows program for the end-to-end test under Wine: a small window in the bottom right
// corner of the screen, with the arrow pointer, that takes the focus and appends every
// character it receives to the file named by its argument (UTF-8). Wine hands injected
// keys to its own windows only, so typing from a viewer is seen here.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::FILE* typed = nullptr;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CHAR) {
        const wchar_t unit = static_cast<wchar_t>(wparam);
        char bytes[8];
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, &unit, 1, bytes, sizeof bytes, nullptr, nullptr);
        std::fwrite(bytes, 1, static_cast<std::size_t>(length), typed);
        std::fflush(typed);
        return 0;
    }
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    typed = ::_wfopen(argv[1], L"ab");
    if (!typed) return 3;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.hbrBackground = ::CreateSolidBrush(RGB(0, 0xC0, 0));
    window_class.lpszClassName = L"TarnwickKeyWindow";
    if (!::RegisterClassW(&window_class)) return 4;
    const int width = ::GetSystemMetrics(SM_CXSCREEN);
    const int height = ::GetSystemMetrics(SM_CYSCREEN);
    const HWND window = ::CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"keys", WS_POPUP | WS_VISIBLE,
                                          width - 100, height - 100, 100, 100, nullptr, nullptr, window_class.hInstance, nullptr);
    if (!window) return 5;
    ::SetForegroundWindow(window);
    ::SetFocus(window);
    // Ready: the test waits for this line before it types.
    std::printf("ready\n");
    std::fflush(stdout);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return 0;
}
