// The main window on Windows, with the Win32 API.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <string>

#include "base/utf16.hpp"
#include "gui/text.hpp"
#include "gui/window.hpp"

namespace gui {
namespace {

constexpr wchar_t kClassName[] = L"BelvoranMainWindow";
// IDOK, so that Enter presses the button as in a dialog.
constexpr int kButtonId = IDOK;
constexpr int kButtonHeight = 28;

// The window's state, reached from the window procedure through GWLP_USERDATA.
struct State {
  const Action* open_page;
  const Action* on_exit;
  HWND button = nullptr;
  HFONT font = nullptr;
};

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// The outer size whose client area is the minimum size.
SIZE MinOuterSize() {
  RECT r{0, 0, text::kMinWidth, text::kMinHeight};
  AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
  return {r.right - r.left, r.bottom - r.top};
}

// The vertical box: 9 px on every side; the one button spans the width at its own height,
// centred in what the margins leave.
void Layout(const State& state, HWND hwnd) {
  RECT client;
  GetClientRect(hwnd, &client);
  const int inner_w = client.right - 2 * text::kMargin;
  const int inner_h = client.bottom - 2 * text::kMargin;
  const int h = inner_h < kButtonHeight ? inner_h : kButtonHeight;
  const int y = text::kMargin + (inner_h - h) / 2;
  MoveWindow(state.button, text::kMargin, y, inner_w > 0 ? inner_w : 0, h > 0 ? h : 0, TRUE);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_GETMINMAXINFO: {
      const SIZE min = MinOuterSize();
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize.x = min.cx;
      info->ptMinTrackSize.y = min.cy;
      return 0;
    }
    case WM_SIZE:
      if (state != nullptr && state->button != nullptr) Layout(*state, hwnd);
      return 0;
    case WM_COMMAND:
      if (state != nullptr && LOWORD(wparam) == kButtonId && HIWORD(wparam) == BN_CLICKED) {
        (*state->open_page)();
      }
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;  // sign-out and shutdown may go ahead: nothing here needs the user
    case WM_ENDSESSION:
      // The session ends: once this returns, Windows may end the process at any moment, so the
      // program's own end (waiting calls journaled, the file in hand finished) runs here.
      if (wparam && state != nullptr) (*state->on_exit)();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The desktop's message font, as dialogs use it; null falls back to the system font.
HFONT MessageFont() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    return nullptr;
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

// Creates, shows and runs the window until it is closed. False when it cannot be created.
bool RunWindow(State& state) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  const SIZE size = MinOuterSize();
  const std::wstring title = base::WidenUtf8(text::kTitle);
  HWND hwnd = CreateWindowExW(kExStyle, kClassName, title.c_str(), kStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, &state);
  if (hwnd == nullptr) return false;

  const std::wstring label = base::WidenUtf8(text::kOpenButton);
  state.button = CreateWindowExW(
      0, L"BUTTON", label.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
      hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)), instance, nullptr);
  if (state.button == nullptr) {
    DestroyWindow(hwnd);
    return false;
  }
  state.font = MessageFont();
  if (state.font != nullptr) {
    SendMessageW(state.button, WM_SETFONT, reinterpret_cast<WPARAM>(state.font), TRUE);
  }
  Layout(state, hwnd);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  // An installer that replaces the program while it runs (an upgrade) closes it through the
  // Restart Manager, with the session-end messages answered above, and starts it again once
  // the new files are in place only if it registered for that: so the new version runs at once.
  // Not after a crash, a hang or a restart of Windows (the Run entry starts it at sign-in).
  (void)RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Lets Tab, Space and Enter work on the button as in a dialog.
    if (!IsDialogMessageW(hwnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (state.font != nullptr) DeleteObject(state.font);
  return true;
}

}  // namespace

bool HasDisplay() { return true; }

void Window(const Action& open_page, const Action& on_exit, int /*close_fd*/) {
  State state{&open_page, &on_exit};
  // ShellExecuteW may hand the URL to a COM-based handler, which wants COM on this thread.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Whether the window could be made or not, the program ends through on_exit.
  (void)RunWindow(state);
  on_exit();
}

void OpenUrl(const std::string& url) {
  // ShellExecuteW hands the URL to the default browser and returns without waiting for it.
  const std::wstring wide = base::WidenUtf8(url);
  (void)ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace gui
